/*
 * Decides whether a received answer carries a valid Ed25519 signature by one of the caller's keys.
 * The three headers are parsed once into dictionaries; then the labels of Signature-Input are
 * walked in turn, the keyid is matched against the keys, and a match goes through the full check.
 * That check rebuilds the signed text from the answer's own values and ties the body to it through
 * the digest. Errors travel as std::expected values with a readable text, and the first label to
 * pass ends the walk.
 */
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

// A value of nothing but blanks counts as absent, so it gives "no Signature header" and not a
// parse error.
std::expected<sf::Dictionary, Error> header(std::string_view name, std::string_view value) {
  value = codec::trimBlanks(value);  // as an HTTP parser leaves a field value
  if (value.empty()) return refuse("no " + std::string(name) + " header");
  auto dict = sf::parseDictionary(value);
  if (!dict) return refuse(std::string(name) + " is malformed: " + dict.error().message);
  return std::move(*dict);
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

// A whole number of at most 18 digits.
std::optional<int64_t> wholeNumber(std::string_view text) {
  // Eighteen digits stay below 10^18, well under the int64_t maximum of about 9.2 * 10^18, so the
  // sum below cannot overflow. Leading zeros are accepted: "007" gives 7.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The covered components of a signature, rebuilt from the answer: "@status" and
// "content-digest", and maybe "manifest-revision", each once, in the order listed.
std::expected<std::vector<Component>, Error> covered(const sf::Member& input,
                                                     const ReceivedAnswer& answer) {
  // Doubles as the record of names already seen, which the duplicate check searches.
  std::vector<Component> out;
  for (const sf::Item& item : input.items) {
    if (item.value.kind != Kind::String) return refuse("a covered component is not a string");
    const std::string& name = item.value.text;
    if (!item.params.empty()) return refuse("covered component \"" + name + "\" has parameters");
    if (std::ranges::any_of(out, [&](const Component& c) { return c.name == name; }))
      return refuse("covered component \"" + name + "\" is listed twice");
    if (name == "@status") {
      // The value comes from the answer received, not from anything the signature claims, so a
      // signature made for status 200 does not fit an answer with 404.
      out.push_back({name, std::to_string(answer.status)});
    } else if (name == "content-digest") {
      out.push_back({name, std::string(codec::trimBlanks(answer.contentDigest))});
    } else if (name == kRevisionComponent) {
      const std::string_view revision = codec::trimBlanks(answer.revision);
      if (revision.empty())
        return refuse(
            "the signature covers \"manifest-revision\", the answer has no "
            "Manifest-Revision header");
      if (!wholeNumber(revision))
        return refuse("Manifest-Revision is not a whole number: " + std::string(revision));
      // The text goes into the signed base as received, not as the parsed number: rewriting "007"
      // as "7" would change the bytes that were signed.
      out.push_back({name, std::string(revision)});
    } else {
      return refuse("covered component \"" + name + "\" is not one this client checks");
    }
  }
  // Checked after the loop because the two names may be listed in either order.
  for (std::string_view needed : {"@status", "content-digest"})
    if (std::ranges::none_of(out, [&](const Component& c) { return c.name == needed; }))
      return refuse("the signature does not cover \"" + std::string(needed) + "\"");
  return out;
}

struct Headers {
  sf::Dictionary signatures, digests;
};

// Checks the signature labelled label, whose Signature-Input member is in, with key.
std::expected<VerifiedSignature, Error> verifyOne(const PublicKey& key, const std::string& label,
                                                  const sf::Member& in, const Headers& h,
                                                  const ReceivedAnswer& answer,
                                                  std::chrono::sys_seconds now,
                                                  const VerifyOptions& options) {
  // The shape of the signature and its parameters is settled before the key is used; the body is
  // hashed only once the signature holds, and the times come last. An answer with several faults
  // reports the first in this order.
  if (!in.isList) return refuse("Signature-Input's " + label + " is not an inner list");
  auto components = covered(in, answer);
  if (!components) return std::unexpected(components.error());

  auto created = integerParam(in.params, "created");
  if (!created) return std::unexpected(created.error());
  auto expires = integerParam(in.params, "expires");
  if (!expires) return std::unexpected(expires.error());
  // A missing alg passes, since the key already fixes the algorithm. When present it must be a
  // string: the bare token ed25519 is refused.
  if (const sf::BareItem* alg = sf::find(in.params, "alg");
      alg != nullptr && !(alg->kind == Kind::String && alg->text == "ed25519"))
    return refuse("the signature's alg is not \"ed25519\"");

  // The label is what joins the two headers: a signature's parameters stand under it in
  // Signature-Input, its bytes under the same label in Signature.
  const sf::Member* sig = sf::find(h.signatures, label);
  if (sig == nullptr) return refuse("Signature has no " + label);
  if (sig->isList || sig->value.kind != Kind::Bytes)
    return refuse("Signature's " + label + " is not a byte sequence");
  if (sig->value.text.size() != 64)
    return refuse("the signature is " + std::to_string(sig->value.text.size()) +
                  " bytes long, an Ed25519 signature 64");
  const sf::Member* sha = sf::find(h.digests, "sha-256");
  if (sha == nullptr) return refuse("Content-Digest has no sha-256");
  if (sha->isList || sha->value.kind != Kind::Bytes || sha->value.text.size() != 32)
    return refuse("Content-Digest's sha-256 is not a 32-byte byte sequence");
  const std::string base = signatureBase(*components, signatureParams(*components, in.params));
  if (!verifyEd25519(key, base, sig->value.text)) return refuse("the signature does not verify");

  // The signature covers the Content-Digest header, not the body itself. This comparison is what
  // binds the body to the signature; without it another body could travel under a valid header.
  if (sha->value.text != digest::sha256(answer.body).raw())
    return refuse("the body does not match Content-Digest");

  VerifiedSignature out{.created = std::chrono::sys_seconds(std::chrono::seconds(*created)),
                        .expires = std::chrono::sys_seconds(std::chrono::seconds(*expires)),
                        .keyId = key.keyId(),
                        .label = label,
                        .revision = std::nullopt};
  // covered() has already refused a revision that does not parse, so the result holds a number
  // whenever the component is covered, and stays empty otherwise.
  for (const Component& c : *components)
    if (c.name == kRevisionComponent) out.revision = wholeNumber(c.value);
  if (out.expires < out.created)
    return refuse("the signature expires (" + seconds(out.expires) + ") before it was created (" +
                  seconds(out.created) + ")");
  // The last second still counts: with expires 1000, now 1000 passes and 1001 is refused.
  if (now > out.expires)
    return refuse("the signature expired at " + seconds(out.expires) + ", now is " + seconds(now));
  // With a skew of 60 s and now at 1000, created 1060 passes and 1061 is refused. The skew is not
  // applied to expires.
  if (out.created > now + options.clockSkew)
    return refuse("the signature was created in the future, at " + seconds(out.created) +
                  ", now is " + seconds(now));
  return out;
}

// For the texts a and b gives "a", "b"; an empty list gives an empty string.
std::string quotedList(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "\"" : ", \"") + t + "\"";
  return out;
}

}  // namespace

std::expected<VerifiedSignature, Error> verifyAnswer(std::span<const PublicKey> keys,
                                                     const ReceivedAnswer& answer,
                                                     std::chrono::sys_seconds now,
                                                     const VerifyOptions& options) {
  auto inputs = header("Signature-Input", answer.signatureInput);
  if (!inputs) return std::unexpected(inputs.error());
  auto signatures = header("Signature", answer.signature);
  if (!signatures) return std::unexpected(signatures.error());
  auto digests = header("Content-Digest", answer.contentDigest);
  if (!digests) return std::unexpected(digests.error());
  const Headers h{std::move(*signatures), std::move(*digests)};

  std::optional<Error> fault;  // of the first signature that named one of keys, or no key
  std::vector<std::string> others;
  for (const auto& [label, in] : *inputs) {
    const sf::BareItem* keyId = sf::find(in.params, "keyid");
    // A member without a usable keyid cannot be matched to a key. It is noted as a fault, and the
    // walk goes on, as a later label may still pass.
    if (keyId == nullptr || keyId->kind != Kind::String) {
      auto shape = in.isList ? Error{"the signature has no keyid string"}
                             : Error{"Signature-Input's " + label + " is not an inner list"};
      if (!fault) fault = std::move(shape);
      continue;
    }
    // Takes the first key with this id, so among keys that share one the earliest in the span is
    // tried.
    auto key = std::ranges::find(keys, keyId->text, &PublicKey::keyId);
    if (key == keys.end()) {
      others.push_back(keyId->text);
      continue;
    }
    auto verified = verifyOne(*key, label, in, h, answer, now, options);
    if (verified) return verified;
    // Only the first fault is kept; it is dropped if a later label passes.
    if (!fault) fault = std::move(verified.error());
  }
  if (fault) return std::unexpected(std::move(*fault));
  // Each turn of the loop returns, sets fault or adds to others, so with both empty the dictionary
  // had no members.
  if (others.empty()) return refuse("Signature-Input has no signature");
  std::vector<std::string> ours;
  for (const PublicKey& k : keys) ours.push_back(k.keyId());
  return refuse("key id mismatch: signed with key id " + quotedList(others) + ", the key" +
                (keys.size() == 1 ? " given has " : "s given have ") + quotedList(ours));
}

std::expected<VerifiedSignature, Error> verifyAnswer(const PublicKey& key,
                                                     const ReceivedAnswer& answer,
                                                     std::chrono::sys_seconds now,
                                                     const VerifyOptions& options) {
  // The span points at the caller's key for the length of this call; the result holds its own copy
  // of the key id.
  return verifyAnswer(std::span<const PublicKey>(&key, 1), answer, now, options);
}

}  // namespace sign
