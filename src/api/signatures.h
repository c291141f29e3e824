// Answer signatures: the signed headers of one body, renewed as they age, for the signer the
// server owns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "locking/mutex.h"
#include "sign/signer.h"

namespace api {

// The signed headers of one body, for status 200 and 304, made on first use and renewed
// when half their lifetime has passed: one request renews, the others meanwhile send the
// previous headers, still valid. Only the current headers are kept; a request holds the
// ones it sends until it has copied them, so that replaced headers are freed as soon as no
// request uses them.
class AnswerSignatures {
 public:
  // The headers for status (200 or 304) of body at now, signed by s, covering revision when
  // there is one. Every call for one object passes the same body and revision; headers made
  // by another signer are made again.
  std::shared_ptr<const sign::SignedHeaders> get(const sign::Signer& s, int status,
                                                 std::string_view body,
                                                 std::optional<int64_t> revision,
                                                 std::chrono::sys_seconds now) const EXCLUDES(mu_);
  // The bytes the current headers take.
  size_t memoryBytes() const;

 private:
  struct Made {
    const sign::Signer* by;
    sign::SignedHeaders headers;
  };
  struct Slot {
    std::atomic<std::shared_ptr<const Made>> current;
    std::atomic_flag renewing;
  };
  mutable Slot slots_[2];
  mutable locking::Mutex mu_;  // held by whoever signs
};

}  // namespace api
