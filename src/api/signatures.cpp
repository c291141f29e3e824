#include "api/signatures.h"

namespace api {

namespace {
const sign::Signer* gSigner = nullptr;
}  // namespace

void setSigner(const sign::Signer* signer) { gSigner = signer; }
const sign::Signer* signer() { return gSigner; }

const sign::SignedHeaders& AnswerSignatures::get(const sign::Signer& s, int status,
                                                 std::string_view body,
                                                 std::chrono::sys_seconds now) const {
  Slot& slot = slots_[status == 304 ? 1 : 0];
  const sign::SignedHeaders* current = slot.current.load(std::memory_order_acquire);
  if (current != nullptr && !s.renewalDue(*current, now)) return *current;
  // Renewal: the first to see it due signs; the others keep sending what is still valid.
  if (current != nullptr && slot.renewing.test_and_set(std::memory_order_acquire)) return *current;
  struct Release {
    Slot& slot;
    bool owned;
    ~Release() {
      if (owned) slot.renewing.clear(std::memory_order_release);
    }
  } release{slot, current != nullptr};
  locking::MutexLock lock(mu_);
  // Concurrent first callers wait for the one that signs; a renewer that read the headers
  // before another renewal finished finds them renewed.
  current = slot.current.load(std::memory_order_acquire);
  if (current != nullptr && !s.renewalDue(*current, now)) return *current;
  made_.push_back(std::make_unique<const sign::SignedHeaders>(s.sign(status, body, now)));
  current = made_.back().get();
  slot.current.store(current, std::memory_order_release);
  return *current;
}

}  // namespace api
