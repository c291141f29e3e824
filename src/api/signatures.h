// Answer signatures: the signer every JSON answer is signed with, and the signed headers of
// one body, renewed as they age.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "locking/mutex.h"
#include "sign/signer.h"

namespace api {

// Turns on signatures for every JSON answer (200 and 304): set once at start-up, before
// serving; nullptr (the default) leaves every answer unsigned.
void setSigner(const sign::Signer* signer);
const sign::Signer* signer();

// The signed headers of one body, for status 200 and 304, made on first use and renewed
// when half their lifetime has passed: one request renews, the others meanwhile send the
// previous headers, still valid. Each version stays until the owner goes, so a reader never
// sees one freed.
class AnswerSignatures {
 public:
  // The headers for status (200 or 304) of body at now, signed by s.
  const sign::SignedHeaders& get(const sign::Signer& s, int status, std::string_view body,
                                 std::chrono::sys_seconds now) const EXCLUDES(mu_);

 private:
  struct Slot {
    std::atomic<const sign::SignedHeaders*> current{nullptr};
    std::atomic_flag renewing;
  };
  mutable Slot slots_[2];
  mutable locking::Mutex mu_;
  // Every version made, oldest first.
  mutable std::vector<std::unique_ptr<const sign::SignedHeaders>> made_ GUARDED_BY(mu_);
};

}  // namespace api
