// The store: the current snapshot of the manifest, and one writer that applies changes.
//
// Readers take the current snapshot (an immutable, shared state) and never wait for a
// writer. Changes are applied by one thread, in the order they arrive, each against the
// state the earlier ones left; the changes that arrive while a write is in progress are
// written together by the next one (group commit). A batch's snapshot is published once its
// write has ended, also when the write failed (memory keeps such a change, and the next
// write carries it), and only then is each change's result handed back. A storage shared
// with other writers keeps memory as it was when a write fails, and a batch that lost the
// race to another writer is applied again, and validated again, on the state that writer
// made.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "locking/mutex.h"
#include "store/backend.h"
#include "store/changes.h"
#include "store/records.h"
#include "store/snapshot.h"
#include "store/values.h"

namespace store {

// One write of the state to its storage, as monitoring sees it.
struct WriteReport {
  bool ok = false;
  // Of the backend's persist: encoding the state and storing it (the file written and
  // flushed, or the transaction committed).
  std::chrono::nanoseconds duration{};
  // The size of what was written: the whole file, or the transaction (its changes only);
  // 0 when the write failed.
  uint64_t bytes = 0;
};

// How much the manifest holds.
struct Counts {
  uint64_t products = 0;
  uint64_t releases = 0;  // filled slots over every product
};

class Store {
 public:
  // The state before the storage is opened: vendor as given; when product is not blank, one
  // product of that name (untrimmed) with channel "stable", which is also the default. The
  // manifest file at path is its storage. Each state is stamped (updated_at) with clock's
  // time.
  Store(std::string path, std::string vendor, std::string product,
        Clock clock = &json::Instant::nowUTC);
  // The same, with another storage.
  Store(std::unique_ptr<Backend> backend, std::string vendor, std::string product,
        Clock clock = &json::Instant::nowUTC);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Applies and answers what was submitted, then stops the writer.
  ~Store();

  // Opens the storage and makes the state it holds current (Backend::open). For the file: a
  // missing one is no error; an unreadable one gives the read error, a document of no
  // layout "invalid manifest json: ...", and the file is not written. Call once, before
  // serving and before any submit.
  [[nodiscard]] Result open() EXCLUDES(currentMu_);

  // The current state. Readers keep it as long as they use it; it never changes.
  std::shared_ptr<const Snapshot> snapshot() const EXCLUDES(currentMu_) {
    locking::MutexLock lock(currentMu_);
    return current_;
  }

  // Called once with a change's result: from the writer's thread, after the write that
  // carries the change has ended and the snapshot holding it is current; a refused change's
  // result comes before that write. An error of kind Storage means the change stays in
  // memory without being stored (with a shared storage: that it was not made).
  using Done = std::function<void(Result)>;
  // A write request's idempotency key (its digest, as Snapshot::remembered holds it) and the
  // request's own fingerprint.
  struct Once {
    std::string key, fingerprint;
  };
  // Queues change for the writer and returns at once. With once, the change is made at most
  // once under its key: a key remembered with the same fingerprint is answered as success
  // without applying anything, one remembered with another fingerprint fails (Mismatch); the
  // key is remembered only when the write that carries the change succeeds.
  void submit(Change change, Done done, std::optional<Once> once = std::nullopt) EXCLUDES(queueMu_);

  // Monitoring: report is called after every write of a batch, from the writer's thread; it
  // must be quick. Setting it waits for a report in progress, so that after onWrite(nullptr)
  // returns the old one is no longer called.
  void onWrite(std::function<void(const WriteReport&)> report) EXCLUDES(reportMu_);
  // Of the current snapshot.
  Counts counts() const;
  // Whether the storage is shared with other writers (known once open has returned).
  bool shared() const { return shared_; }

 private:
  struct Pending {
    Change change;
    Done done;
    std::optional<Once> once;
  };
  void writerLoop() EXCLUDES(queueMu_, currentMu_, reportMu_);
  bool writeBatch(std::span<Pending> batch) EXCLUDES(currentMu_, reportMu_);
  void report(const WriteReport& w) EXCLUDES(reportMu_);
  void publish(std::shared_ptr<const Snapshot> next) EXCLUDES(currentMu_);

  const std::unique_ptr<Backend> backend_;
  const Clock clock_;
  bool shared_ = false;  // set by open, before the writer sees a change
  // Held only to copy or replace the pointer, never across a write: libstdc++ 12's
  // atomic<shared_ptr> reads the pointer after a relaxed unlock, which ThreadSanitizer
  // rightly reports.
  mutable locking::Mutex currentMu_;
  std::shared_ptr<const Snapshot> current_ GUARDED_BY(currentMu_);

  locking::Mutex queueMu_;
  locking::CondVar queueReady_;
  std::vector<Pending> queue_ GUARDED_BY(queueMu_);
  bool stopping_ GUARDED_BY(queueMu_) = false;

  locking::Mutex reportMu_;
  std::function<void(const WriteReport&)> onWrite_ GUARDED_BY(reportMu_);

  std::thread writer_;  // last: starts once the rest is made
};

}  // namespace store
