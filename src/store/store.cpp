#include "store/store.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "store/background.h"
#include "store/text.h"

namespace store {
namespace {

Snapshot initialState(std::string vendor, std::string product, json::Instant now) {
  Snapshot s;
  s.Vendor = std::move(vendor);
  s.UpdatedAt = now;
  if (!isBlank(product)) {
    auto p = std::make_shared<ProductNode>();
    p->Product = product;
    p->DefaultChannel = "stable";
    s.DefaultProduct = product;
    s.products.emplace(std::move(product), std::move(p));
  }
  return s;
}

}  // namespace

Store::Store(std::string path, std::string vendor, std::string product, Clock clock)
    : Store(fileBackend(std::move(path), false, clock), std::move(vendor), std::move(product),
            clock) {}

Store::Store(std::unique_ptr<Backend> backend, std::string vendor, std::string product, Clock clock)
    : backend_(std::move(backend)),
      clock_(clock),
      current_(std::make_shared<const Snapshot>(
          initialState(std::move(vendor), std::move(product), clock()))),
      writer_([this] {
        yieldToServing();
        writerLoop();
      }) {}

Store::~Store() {
  {
    locking::MutexLock lock(queueMu_);
    stopping_ = true;
  }
  queueReady_.notifyOne();
  writer_.join();
  backend_->close();
}

Result Store::open() {
  Current current{[this] { return snapshot(); },
                  [this](std::shared_ptr<const Snapshot> next) { publish(std::move(next)); }};
  auto opened = backend_->open(snapshot(), std::move(current));
  if (!opened) return std::unexpected(std::move(opened.error()));
  shared_ = opened->shared;
  publish(std::move(opened->state));
  return {};
}

// The old snapshot goes when its last reader lets go of it; here, after the lock.
void Store::publish(std::shared_ptr<const Snapshot> next) {
  locking::MutexLock lock(currentMu_);
  if (next->revision < current_->revision) return;
  current_.swap(next);
}

void Store::onWrite(std::function<void(const WriteReport&)> report) {
  locking::MutexLock lock(reportMu_);
  onWrite_ = std::move(report);
}

void Store::report(const WriteReport& w) {
  locking::MutexLock lock(reportMu_);
  if (onWrite_) onWrite_(w);
}

Counts Store::counts() const {
  const auto snap = snapshot();
  Counts out;
  for (const auto& [name, p] : snap->products) {
    if (!p->hasRecord) continue;
    ++out.products;
    for (const auto& [branch, b] : p->branches) out.releases += b->releases;
  }
  return out;
}

void Store::submit(Change change, Done done, std::optional<Once> once) {
  {
    locking::MutexLock lock(queueMu_);
    queue_.push_back(Pending{std::move(change), std::move(done), std::move(once)});
  }
  queueReady_.notifyOne();
}

// One batch per turn: every change queued by then, applied in order to one draft, written
// once; fewer at a time when the storage cannot take them all in one write.
void Store::writerLoop() {
  std::vector<Pending> batch;
  for (;;) {
    {
      locking::MutexLock lock(queueMu_);
      while (!stopping_ && queue_.empty()) queueReady_.wait(queueMu_);
      if (queue_.empty()) return;  // stopping, and nothing left
      batch.swap(queue_);
    }
    size_t window = batch.size();
    for (size_t at = 0; at < batch.size();) {
      const size_t n = std::min(window, batch.size() - at);
      if (writeBatch(std::span(batch).subspan(at, n))) {
        at += n;
        window = batch.size();
      } else {
        window = std::max<size_t>(1, n / 2);
      }
    }
    batch.clear();
  }
}

// Answers every change of batch not answered yet; false, with the changes that were made
// left unanswered, when the storage found them too many for one write.
bool Store::writeBatch(std::span<Pending> batch) {
  // Writes lost to other writers are tried again for this long before the batch fails: a
  // count would give up on a writer that other busy writers keep beating.
  constexpr auto kRaceBudget = std::chrono::seconds(10);
  const auto giveUp = std::chrono::steady_clock::now() + kRaceBudget;
  for (;;) {
    std::shared_ptr<const Snapshot> base = snapshot();
    const json::Instant now = clock_();
    Draft draft(*base, now);
    RememberedMap added;  // by this batch
    size_t made = 0;
    for (Pending& p : batch) {
      if (!p.done) continue;
      if (p.once) {
        const Remembered* seen = base->recall(p.once->key, now.seconds);
        if (auto it = added.find(p.once->key); it != added.end()) seen = &it->second;
        if (seen != nullptr && seen->fingerprint != p.once->fingerprint) {
          std::exchange(p.done, nullptr)(error::fail(
              Error::Kind::Mismatch, "the Idempotency-Key was used for another request"));
          continue;
        }
        if (seen != nullptr) {
          // Made before: success again, nothing applied; one made in this batch is answered
          // with it.
          if (!added.contains(p.once->key)) std::exchange(p.done, nullptr)(Result{});
          continue;
        }
      }
      if (Result r = draft.apply(p.change); !r) {
        std::exchange(p.done, nullptr)(std::move(r));
        continue;
      }
      if (p.once) added[p.once->key] = {p.once->fingerprint, now.seconds};
      ++made;
    }
    if (made == 0) return true;
    auto next = std::make_shared<Snapshot>(draft.finish(now));
    if (!added.empty()) {
      auto table = std::make_shared<RememberedMap>();
      if (base->remembered)
        for (const auto& [key, r] : *base->remembered)
          if (r.at + kRememberSeconds > now.seconds) table->emplace(key, r);
      table->merge(added);
      next->remembered = std::move(table);
    }
    const auto start = std::chrono::steady_clock::now();
    Persisted stored = backend_->persist(*next, *base);
    auto refused = [&](Unwritten::Kind kind) { return !stored && stored.error().kind == kind; };
    if (refused(Unwritten::Kind::Conflict) && std::chrono::steady_clock::now() < giveUp) continue;
    if (refused(Unwritten::Kind::TooLarge) && made > 1) return false;
    report(
        {stored.has_value(), std::chrono::steady_clock::now() - start, stored ? stored->bytes : 0});
    Result written;
    if (stored) {
      next->revision = stored->revision;
      publish(std::move(next));
    } else {
      written = std::unexpected(std::move(stored.error().error));
      written.error().kind = Error::Kind::Storage;
      // Memory keeps the change, but not its key: a retry is made again, and written.
      next->remembered = base->remembered;
      if (!shared_) publish(std::move(next));
    }
    for (Pending& p : batch)
      if (p.done) std::exchange(p.done, nullptr)(written);
    return true;
  }
}

}  // namespace store
