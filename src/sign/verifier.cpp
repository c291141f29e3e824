#include "sign/verifier.h"

#include <algorithm>
#include <vector>

#include "codec/list.h"
#include "digest/sha256.h"
#include "sign/signature_base.h"
#include "sign/structured_field.h"

namespace sign {
namespace {

using Kind = sf::BareItem::Kind;

std::unexpected<Error> refuse(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

std::expected<sf::Dictionary, Error> header(std::string_view name, std::string_view value) {
  value = codec::trimBlanks(value);  // as an HTTP parser leaves a field value
  if (value.empty()) return refuse("no " + std::string(name) + " header");
  auto dict = sf::parseDictionary(value);
  if (!dict) return refuse(std::string(name) + " is malformed: " + dict.error().message);
  return std::move(*dict);
}

// The member labelled sig1 of a signature field.
std::expected<const sf::Member*, Error> labelled(const sf::Dictionary& dict,
                                                 std::string_view field) {
  const sf::Member* m = sf::find(dict, kLabel);
  if (m == nullptr) return refuse(std::string(field) + " has no " + std::string(kLabel));
  return m;
}

std::expected<int64_t, Error> integerParam(const sf::Parameters& params, std::string_view name) {
  const sf::BareItem* p = sf::find(params, name);
  if (p == nullptr) return refuse("the signature has no " + std::string(name));
  if (p->kind != Kind::Integer) return refuse(std::string(name) + " is not an integer");
  return p->number;
}

std::string seconds(std::chrono::sys_seconds t) {
  return std::to_string(t.time_since_epoch().count());
}

// The covered components of sig1, rebuilt from the answer: exactly "@status" and
// "content-digest", each once, in the order listed.
std::expected<std::vector<Component>, Error> covered(const sf::Member& input, int status,
                                                     std::string_view contentDigest) {
  std::vector<Component> out;
  for (const sf::Item& item : input.items) {
    if (item.value.kind != Kind::String) return refuse("a covered component is not a string");
    const std::string& name = item.value.text;
    if (!item.params.empty()) return refuse("covered component \"" + name + "\" has parameters");
    if (std::ranges::any_of(out, [&](const Component& c) { return c.name == name; }))
      return refuse("covered component \"" + name + "\" is listed twice");
    if (name == "@status") {
      out.push_back({name, std::to_string(status)});
    } else if (name == "content-digest") {
      out.push_back({name, std::string(codec::trimBlanks(contentDigest))});
    } else {
      return refuse("covered component \"" + name + "\" is not one this client checks");
    }
  }
  for (std::string_view needed : {"@status", "content-digest"})
    if (std::ranges::none_of(out, [&](const Component& c) { return c.name == needed; }))
      return refuse("the signature does not cover \"" + std::string(needed) + "\"");
  return out;
}

}  // namespace

std::expected<VerifiedSignature, Error> verifyAnswer(const PublicKey& key,
                                                     const ReceivedAnswer& answer,
                                                     std::chrono::sys_seconds now,
                                                     const VerifyOptions& options) {
  auto inputs = header("Signature-Input", answer.signatureInput);
  if (!inputs) return std::unexpected(inputs.error());
  auto signatures = header("Signature", answer.signature);
  if (!signatures) return std::unexpected(signatures.error());
  auto digests = header("Content-Digest", answer.contentDigest);
  if (!digests) return std::unexpected(digests.error());

  auto input = labelled(*inputs, "Signature-Input");
  if (!input) return std::unexpected(input.error());
  const sf::Member& in = **input;
  if (!in.isList)
    return refuse("Signature-Input's " + std::string(kLabel) + " is not an inner list");
  auto components = covered(in, answer.status, answer.contentDigest);
  if (!components) return std::unexpected(components.error());

  auto created = integerParam(in.params, "created");
  if (!created) return std::unexpected(created.error());
  auto expires = integerParam(in.params, "expires");
  if (!expires) return std::unexpected(expires.error());
  const sf::BareItem* keyId = sf::find(in.params, "keyid");
  if (keyId == nullptr || keyId->kind != Kind::String)
    return refuse("the signature has no keyid string");
  if (const sf::BareItem* alg = sf::find(in.params, "alg");
      alg != nullptr && !(alg->kind == Kind::String && alg->text == "ed25519"))
    return refuse("the signature's alg is not \"ed25519\"");
  if (keyId->text != key.keyId())
    return refuse("key id mismatch: signed with key id \"" + keyId->text +
                  "\", the key given has \"" + key.keyId() + "\"");

  auto signature = labelled(*signatures, "Signature");
  if (!signature) return std::unexpected(signature.error());
  const sf::Member& sig = **signature;
  if (sig.isList || sig.value.kind != Kind::Bytes)
    return refuse("Signature's " + std::string(kLabel) + " is not a byte sequence");
  if (sig.value.text.size() != 64)
    return refuse("the signature is " + std::to_string(sig.value.text.size()) +
                  " bytes long, an Ed25519 signature 64");
  const sf::Member* digest = sf::find(*digests, "sha-256");
  if (digest == nullptr) return refuse("Content-Digest has no sha-256");
  if (digest->isList || digest->value.kind != Kind::Bytes || digest->value.text.size() != 32)
    return refuse("Content-Digest's sha-256 is not a 32-byte byte sequence");
  const std::string base = signatureBase(*components, signatureParams(*components, in.params));
  if (!verifyEd25519(key, base, sig.value.text)) return refuse("the signature does not verify");

  if (digest->value.text != digest::sha256(answer.body).raw())
    return refuse("the body does not match Content-Digest");

  const VerifiedSignature out{.created = std::chrono::sys_seconds(std::chrono::seconds(*created)),
                              .expires = std::chrono::sys_seconds(std::chrono::seconds(*expires)),
                              .keyId = keyId->text};
  if (out.expires < out.created)
    return refuse("the signature expires (" + seconds(out.expires) + ") before it was created (" +
                  seconds(out.created) + ")");
  if (now > out.expires)
    return refuse("the signature expired at " + seconds(out.expires) + ", now is " + seconds(now));
  if (out.created > now + options.clockSkew)
    return refuse("the signature was created in the future, at " + seconds(out.created) +
                  ", now is " + seconds(now));
  return out;
}

}  // namespace sign
