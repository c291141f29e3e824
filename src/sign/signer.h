// Signs answers: holds the Ed25519 key and the lifetime of a signature, and gives the three
// header values an answer carries. Meant to run where answers are cached, when the snapshot
// changes or a signature is half-way to its expiry (renewalDue), never per request.
// Immutable after construction; sign() may run on several threads at once.
//
// Use: at start-up Signer(loadPrivateKey(file) or a fatal error, ttl), naming keyId() in the
// start-up line; per cached answer sign(200, body, now) and sign(304, body, now), whose three
// values the answer sends as Content-Digest, Signature-Input and Signature.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "sign/key.h"

namespace sign {

// The header names a signed answer adds, as a browser page must be allowed to read them
// (Access-Control-Expose-Headers).
inline constexpr std::string_view kSignedHeaderNames = "Content-Digest, Signature-Input, Signature";

struct SignedHeaders {
  std::string contentDigest;   // Content-Digest: sha-256=:...:
  std::string signatureInput;  // Signature-Input: sig1=("@status" "content-digest");created=...
  std::string signature;       // Signature: sig1=:...:
  std::chrono::sys_seconds created;
  std::chrono::sys_seconds expires;  // created + ttl
};

class Signer {
 public:
  Signer(PrivateKey key, std::chrono::seconds ttl);

  // The header values of an answer with this status and body, signed at now: the signature
  // covers "@status" and "content-digest", with created, expires, keyid and alg="ed25519".
  // For a 304, body is the body its entity tag names. Throws std::runtime_error only when
  // OpenSSL itself fails.
  SignedHeaders sign(int status, std::string_view body, std::chrono::sys_seconds now) const;

  // Whether headers signed earlier should be made again at now: half the lifetime has
  // passed, or the clock went back before their creation.
  bool renewalDue(const SignedHeaders& headers, std::chrono::sys_seconds now) const;

  const std::string& keyId() const { return key_.keyId(); }
  const PublicKey& publicKey() const { return key_.publicKey(); }
  std::chrono::seconds ttl() const { return ttl_; }

 private:
  PrivateKey key_;
  std::chrono::seconds ttl_;
};

}  // namespace sign
