// The pieces of an HTTP message signature (RFC 9421) with Ed25519, and the Content-Digest of
// a body (RFC 9530). Signer and verifier (signer.h, verifier.h) are built from them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sign/key.h"
#include "sign/structured_field.h"

namespace sign {

// The covered component of a look-up answer's revision (the Manifest-Revision field).
inline constexpr std::string_view kRevisionComponent = "manifest-revision";

// The Content-Digest field value of body: "sha-256=:<base64 of its SHA-256>:".
std::string contentDigest(std::string_view body);

// A covered component: its name as listed ("@status", "content-digest") and its value (a
// derived component's value, or a field's value with surrounding white space removed).
struct Component {
  std::string name;
  std::string value;
};

// The @signature-params value: the inner list of the component names, with params, in
// canonical form. The same text follows the label in Signature-Input.
std::string signatureParams(const std::vector<Component>& covered, const sf::Parameters& params);

// The signature base: a line `"name": value` per component in order, then the
// `"@signature-params": ...` line, without a final line feed.
std::string signatureBase(const std::vector<Component>& covered, std::string_view signatureParams);

// The 64-byte Ed25519 signature of message (EVP_DigestSign with no digest). Throws
// std::runtime_error only when OpenSSL itself fails (out of memory).
std::string signEd25519(const PrivateKey& key, std::string_view message);

// Whether signature is a valid Ed25519 signature of message under key.
bool verifyEd25519(const PublicKey& key, std::string_view message, std::string_view signature);

}  // namespace sign
