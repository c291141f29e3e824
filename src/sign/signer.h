// Signs answers: holds one to four Ed25519 keys and the lifetime of a signature, and gives the
// header values an answer carries, one signature per key (sig1, sig2, ... in the keys' order)
// over the same components and parameters. Meant to run where answers are cached, when the
// snapshot changes or a signature is half-way to its expiry (renewalDue), never per request.
// Immutable after construction; sign() may run on several threads at once.
//
// Use: at start-up Signer::make(the loaded keys, ttl) or a fatal error, naming keyIds() in
// the start-up line; per cached answer sign(200, body, now) and sign(304, body, now), whose
// values the answer sends as Content-Digest, Signature-Input, Signature (and
// Manifest-Revision when a revision is given).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sign/key.h"

namespace sign {

// The header names a signed answer adds, as a browser page must be allowed to read them
// (Access-Control-Expose-Headers).
inline constexpr std::string_view kSignedHeaderNames =
    "Content-Digest, Signature-Input, Signature, Manifest-Revision";

// The most keys that sign at once.
inline constexpr size_t kMaxKeys = 4;

struct SignedHeaders {
  std::string contentDigest;   // Content-Digest: sha-256=:...:
  std::string signatureInput;  // Signature-Input: sig1=("@status" "content-digest");created=...
  std::string signature;       // Signature: sig1=:...:
  std::string revision;        // Manifest-Revision: N; empty when the answer has none
  std::chrono::sys_seconds created;
  std::chrono::sys_seconds expires;  // created + ttl
};

class Signer {
 public:
  // Refused: no key, more than kMaxKeys, a key given twice (the same public key).
  [[nodiscard]] static error::Result<Signer> make(std::vector<PrivateKey> keys,
                                                  std::chrono::seconds ttl);
  // One key.
  Signer(PrivateKey key, std::chrono::seconds ttl);

  // The header values of an answer with this status and body, signed at now by every key:
  // each signature covers "@status" and "content-digest" (and "manifest-revision" when
  // revision is given), with created, expires, its keyid and alg="ed25519". For a 304, body
  // is the body its entity tag names. Throws std::runtime_error only when OpenSSL itself
  // fails.
  SignedHeaders sign(int status, std::string_view body, std::chrono::sys_seconds now,
                     std::optional<int64_t> revision = std::nullopt) const;

  // Whether headers signed earlier should be made again at now: half the lifetime has
  // passed, or the clock went back before their creation.
  bool renewalDue(const SignedHeaders& headers, std::chrono::sys_seconds now) const;

  // The first key's id and public half, and every key's id in order.
  const std::string& keyId() const { return keys_.front().keyId(); }
  const PublicKey& publicKey() const { return keys_.front().publicKey(); }
  std::vector<std::string> keyIds() const;
  const std::vector<PrivateKey>& keys() const { return keys_; }
  std::chrono::seconds ttl() const { return ttl_; }

 private:
  Signer(std::vector<PrivateKey> keys, std::chrono::seconds ttl)
      : keys_(std::move(keys)), ttl_(ttl) {}

  std::vector<PrivateKey> keys_;  // 1 to kMaxKeys, distinct
  std::chrono::seconds ttl_;
};

}  // namespace sign
