// Checks a signed answer as a client receives it: a signature by one of the keys given over
// "@status", "content-digest" and maybe "manifest-revision", the body against
// Content-Digest, the key id, and the signature's time.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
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
  std::string_view revision;  // Manifest-Revision
};

struct VerifyOptions {
  // How far in the future created may lie, for clocks that disagree a little.
  std::chrono::seconds clockSkew{60};
};

struct VerifiedSignature {
  std::chrono::sys_seconds created;
  std::chrono::sys_seconds expires;
  std::string keyId;
  std::string label;  // of the signature that passed
  // The Manifest-Revision the signature covers; none when it does not cover one.
  std::optional<int64_t> revision;
};

// Accepts the answer when one of its signatures passes, else names why: a "key id mismatch"
// when no signature names a key given, otherwise the fault of the first signature that
// names one of the keys (or names none well-formed), each fault with a text of its own.
// Signatures whose keyid is another key's are passed over. A signature passes when: the
// three headers are present and well-formed structured fields; its Signature-Input member
// covers "@status" and "content-digest" and may cover "manifest-revision" (then the
// Manifest-Revision header is a whole number), nothing else, and has integer created and
// expires, a keyid and (if any) alg "ed25519"; the Signature member of the same label
// verifies over the rebuilt base; the sha-256 of Content-Digest is the body's; now is not
// after expires, and created is not later than now + clockSkew. Any input is safe to pass.
[[nodiscard]] std::expected<VerifiedSignature, Error> verifyAnswer(
    std::span<const PublicKey> keys, const ReceivedAnswer& answer, std::chrono::sys_seconds now,
    const VerifyOptions& options = {});
// The same with one key.
[[nodiscard]] std::expected<VerifiedSignature, Error> verifyAnswer(
    const PublicKey& key, const ReceivedAnswer& answer, std::chrono::sys_seconds now,
    const VerifyOptions& options = {});

}  // namespace sign
