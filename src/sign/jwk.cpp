/*
 * Converts Ed25519 public keys to a JSON key set and back. jwkSet writes the members in a fixed
 * order; parseJwkSet reads the six members it knows from each entry through text(), skips other
 * key types and checks the rest against the key itself. The first error ends the parse, so a
 * caller gets either all the set's Ed25519 keys or none.
 */
#include "sign/jwk.h"

#include "json/reader.h"
#include "json/writer.h"
#include "sign/base64.h"

namespace sign {

std::string jwkSet(std::span<const PublicKey> keys) {
  std::string out;
  json::Writer w(out, false);
  w.beginObject();
  w.key("keys");
  w.beginArray();
  for (const PublicKey& k : keys) {
    w.beginObject();
    for (auto [name, value] : {std::pair<std::string_view, std::string>{"kty", "OKP"},
                               {"crv", "Ed25519"},
                               {"x", base64urlUnpadded(k.raw())},
                               {"kid", k.keyId()},
                               {"use", "sig"},
                               {"alg", "EdDSA"}}) {
      w.key(name);
      w.string(value);
    }
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return out;
}

namespace {

// The string member name of object, or none when it is absent; a member of another kind is
// an error.
error::Result<std::optional<std::string_view>> text(json::Value object, std::string_view name,
                                                    size_t index) {
  // The last value of a repeated member wins, but every occurrence must be a string, or the whole
  // set is refused.
  std::optional<std::string_view> out;
  for (auto m : object.members()) {
    if (m.key != name) continue;
    if (m.value.kind() != json::Kind::String)
      return error::fail(error::Kind::Invalid, "key " + std::to_string(index + 1) + ": \"" +
                                                   std::string(name) + "\" is not a string");
    out = m.value.text();
  }
  return out;
}

}  // namespace

error::Result<std::vector<PublicKey>> parseJwkSet(std::string_view input) {
  auto doc = json::parseWhole(input);
  if (!doc) return error::fail(error::Kind::Invalid, "not JSON: " + doc.error().message);
  std::optional<json::Value> keys;
  for (auto m : doc->root().members())
    if (m.key == "keys") keys = m.value;
  if (!keys || keys->kind() != json::Kind::Array)
    return error::fail(error::Kind::Invalid, "not a JWK Set: no \"keys\" array");
  std::vector<PublicKey> out;
  size_t index = 0;
  for (json::Value k : keys->elements()) {
    // Skipped entries are counted too, so messages give the position in the array from 1: a bad
    // third entry is "key 3" even if the first was passed over.
    const size_t i = index++;
    const auto at = [i](const std::string& what) {
      return error::fail(error::Kind::Invalid, "key " + std::to_string(i + 1) + ": " + what);
    };
    if (k.kind() != json::Kind::Object) return at("not an object");
    std::optional<std::string_view> field[6];
    const std::string_view names[] = {"kty", "crv", "x", "kid", "use", "alg"};
    for (size_t f = 0; f < 6; f++) {
      auto got = text(k, names[f], i);
      if (!got) return std::unexpected(got.error());
      field[f] = *got;
    }
    // Bound by position, so this list and names must keep the same order.
    const auto& [kty, crv, x, kid, use, alg] = field;
    // An absent member compares unequal to the text, so an entry with no kty or crv is passed
    // over, not refused.
    if (kty != "OKP" || crv != "Ed25519") continue;
    if (!x) return at("no \"x\"");
    auto raw = codec::decodeBase64urlCanonical(*x);
    if (!raw) return at("\"x\" is not unpadded base64url");
    auto key = publicKeyOfRaw(*raw);
    if (!key) return at(key.error().message);
    // kid, use and alg may be absent; they are compared only when given.
    if (kid && *kid != key->keyId())
      return at("\"kid\" is \"" + std::string(*kid) + "\", the key's id is \"" + key->keyId() +
                "\"");
    if (use && *use != "sig") return at("\"use\" is \"" + std::string(*use) + "\", not \"sig\"");
    if (alg && *alg != "EdDSA")
      return at("\"alg\" is \"" + std::string(*alg) + "\", not \"EdDSA\"");
    out.push_back(std::move(*key));
  }
  if (out.empty()) return error::fail(error::Kind::Invalid, "the JWK Set holds no Ed25519 key");
  return out;
}

}  // namespace sign
