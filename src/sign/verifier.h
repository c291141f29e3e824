// Checks a signed answer as a client receives it: the sig1 signature over "@status" and
// "content-digest", the body against Content-Digest, the key id, and the signature's time.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "sign/key.h"

namespace sign {

// What the client received. Header values as they came (several lines of one field joined
// with ", "); an empty value stands for an absent header.
struct ReceivedAnswer {
  int status = 0;
  std::string_view body;  // for a 304, the body its entity tag names
  std::string_view contentDigest;
  std::string_view signatureInput;
  std::string_view signature;
};

struct VerifyOptions {
  // How far in the future created may lie, for clocks that disagree a little.
  std::chrono::seconds clockSkew{60};
};

struct VerifiedSignature {
  std::chrono::sys_seconds created;
  std::chrono::sys_seconds expires;
  std::string keyId;
};

// Accepts the answer when all of these hold, else names the first that fails, each with a
// text of its own: the three headers are present and well-formed structured fields;
// Signature-Input's sig1 covers exactly "@status" and "content-digest" and has integer
// created and expires, a keyid and (if any) alg "ed25519"; the keyid is key's; the signature
// verifies over the rebuilt base; the sha-256 of Content-Digest is the body's; now is not
// after expires, and created is not later than now + clockSkew. Any input is safe to pass.
[[nodiscard]] std::expected<VerifiedSignature, Error> verifyAnswer(
    const PublicKey& key, const ReceivedAnswer& answer, std::chrono::sys_seconds now,
    const VerifyOptions& options = {});

}  // namespace sign
