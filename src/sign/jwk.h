// Public keys as a JWK Set (RFC 7517, with the OKP form of RFC 8037): what GET /v1/keys
// answers and what a client may be given instead of a PEM file.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sign/key.h"

namespace sign {

// {"keys":[{"kty":"OKP","crv":"Ed25519","x":<unpadded base64url of the raw key>,"kid":<key
// id>,"use":"sig","alg":"EdDSA"},...]} in the order given, compact.
std::string jwkSet(std::span<const PublicKey> keys);

// The Ed25519 keys of a JWK Set, in order. Members of another type (kty other than "OKP" or
// crv other than "Ed25519") are passed over; refused: text that is not a JSON object with a
// "keys" array, an Ed25519 member whose "x" is not 32 bytes of unpadded base64url, a "kid"
// that is not the key's id, a "use" other than "sig", an "alg" other than "EdDSA", and a set
// with no Ed25519 key.
[[nodiscard]] error::Result<std::vector<PublicKey>> parseJwkSet(std::string_view text);

// The keys an answer may be checked with, from a file of at most 64 KiB: a JWK Set when its
// first character that is not white space is '{', else one PEM public key.
[[nodiscard]] error::Result<std::vector<PublicKey>> loadVerifyKeys(const std::string& path);

}  // namespace sign
