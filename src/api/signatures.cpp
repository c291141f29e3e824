#include "api/signatures.h"

namespace api {

std::shared_ptr<const sign::SignedHeaders> AnswerSignatures::get(
    const sign::Signer& s, int status, std::string_view body, std::optional<int64_t> revision,
    std::chrono::sys_seconds now) const {
  Slot& slot = slots_[status == 304 ? 1 : 0];
  const auto headers = [](std::shared_ptr<const Made> made) {
    return std::shared_ptr<const sign::SignedHeaders>(made, &made->headers);
  };
  const auto valid = [&](const Made& made) {
    return made.by == &s && !s.renewalDue(made.headers, now);
  };
  auto current = slot.current.load(std::memory_order_acquire);
  if (current != nullptr && valid(*current)) return headers(std::move(current));
  // Renewal: the first to see it due signs; the others keep sending what is still valid.
  if (current != nullptr && current->by == &s &&
      slot.renewing.test_and_set(std::memory_order_acquire))
    return headers(std::move(current));
  struct Release {
    Slot& slot;
    bool owned;
    ~Release() {
      if (owned) slot.renewing.clear(std::memory_order_release);
    }
  } release{slot, current != nullptr && current->by == &s};
  locking::MutexLock lock(mu_);
  // Concurrent first callers wait for the one that signs; a renewer that read the headers
  // before another renewal finished finds them renewed.
  current = slot.current.load(std::memory_order_acquire);
  if (current != nullptr && valid(*current)) return headers(std::move(current));
  current = std::make_shared<const Made>(Made{&s, s.sign(status, body, now, revision)});
  slot.current.store(current, std::memory_order_release);
  return headers(std::move(current));
}

size_t AnswerSignatures::memoryBytes() const {
  size_t bytes = 0;
  for (const Slot& slot : slots_) {
    const auto made = slot.current.load(std::memory_order_acquire);
    if (made == nullptr) continue;
    const sign::SignedHeaders& h = made->headers;
    bytes += sizeof(Made) + h.contentDigest.capacity() + h.signatureInput.capacity() +
             h.signature.capacity() + h.revision.capacity();
  }
  return bytes;
}

}  // namespace api
