// The etcd backend's state, shared by the files of its parts: etcd_backend.cpp (making and
// ending it), follower.cpp, writer.cpp and import.cpp. Included by those alone.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "locking/mutex.h"
#include "store/backend.h"
#include "store/etcd/endpoints.h"
#include "store/etcd/etcd_backend.h"
#include "store/etcd/gateway.h"
#include "store/etcd/layout.h"
#include "store/etcd/state.h"

namespace etcd {

using Clock = std::chrono::steady_clock;
using store::Snapshot;

inline constexpr std::chrono::milliseconds kPause{300};  // between attempts that failed

inline std::unexpected<store::Error> failure(std::string message) {
  return std::unexpected(store::Error{"etcd: " + std::move(message), store::Error::Kind::Storage});
}

// The whole prefix at one revision is loaded by loadAll (endpoints.h).
inline Compare prefixEmpty(const Layout& layout) {
  Compare c;
  c.key = layout.prefix();
  c.rangeEnd = rangeEnd(layout.prefix());
  c.target = Compare::Target::Version;
  c.number = 0;
  return c;
}

inline std::string randomId() {
  std::random_device random;
  return std::to_string(random()) + "-" + std::to_string(random());
}

// Gives each branch of s that base does not share (all when base is null) its revision:
// revisionOf(product, branch). Before s is published, so no reader has seen those nodes.
template <class F>
void stampBranches(const Snapshot& s, const Snapshot* base, F&& revisionOf) {
  for (const auto& [name, product] : s.products) {
    const store::ProductNode* old = nullptr;
    if (base != nullptr)
      if (auto it = base->products.find(name); it != base->products.end()) old = it->second.get();
    if (old == product.get()) continue;
    for (const auto& [branchName, branch] : product->branches) {
      if (old != nullptr)
        if (auto it = old->branches.find(branchName);
            it != old->branches.end() && it->second == branch)
          continue;
      branch->revision = revisionOf(name, branchName);
    }
  }
}

// A transaction of one comparison and the puts or deletes it guards.
inline TxnRequest guarded(Compare c, std::vector<Op> success = {}) {
  TxnRequest t;
  t.compare.push_back(std::move(c));
  t.success = std::move(success);
  return t;
}

struct EtcdBackend::Impl {
  Settings settings;
  Layout layout;
  Endpoints writes;   // the store's writer
  Endpoints reads;    // open and the follower
  Endpoints watches;  // the follower's watch
  Endpoints checks;   // the freshness check
  store::Current current;
  // The mirror's manifest file, written by its thread (and its rollouts file beside, with
  // rollouts on).
  std::unique_ptr<store::Backend> file;
  // The writer's: what names its transactions' write keys, how many it made, and the
  // write keys its next transaction deletes.
  std::string writer = randomId();
  uint64_t batches = 0;
  std::vector<std::string> leftovers;
  // The writer's lease for remembered requests, and when it was granted; 0: none yet.
  int64_t lease = 0;
  Clock::time_point leaseGranted;

  locking::Mutex mu;
  locking::CondVar changed;
  // What etcd holds as far as the watch has brought it: base, and the changes since (pending,
  // and what they touched); the values are not kept twice.
  int64_t manifestMod GUARDED_BY(mu) = 0;    // of the manifest key; 0: none
  int64_t watchRevision GUARDED_BY(mu) = 0;  // every change up to here is in base or pending
  ModMap mods GUARDED_BY(mu);                // the mod revision of every key etcd holds
  std::shared_ptr<const Snapshot> base GUARDED_BY(mu);
  Pending pending GUARDED_BY(mu);
  Touched touched GUARDED_BY(mu);
  int64_t followed GUARDED_BY(mu) = 0;        // the current state is at this revision or later
  uint64_t watchMessages GUARDED_BY(mu) = 0;  // messages the watches brought, progress included
  bool mirrorDue GUARDED_BY(mu) = false;
  // Keys changed without the manifest key since the current state was built.
  bool aside GUARDED_BY(mu) = false;
  std::set<std::string, std::less<>> reported GUARDED_BY(mu);  // keys logged as left out
  bool stopping GUARDED_BY(mu) = false;
  // When the state was last confirmed current, and why the last check did not confirm it.
  Clock::time_point confirmed GUARDED_BY(mu) = Clock::now();
  std::string staleWhy GUARDED_BY(mu);

  std::thread follower, mirror, checker;

  explicit Impl(Settings s);

  // Waits up to d for the end of the pause or of the backend; false when it ends.
  bool pause(std::chrono::milliseconds d) EXCLUDES(mu);

  // An empty history, when the layout keeps one.
  std::shared_ptr<const store::History> emptyHistory() const;
  // The history read from the file to import as the layout keeps it (empty when none).
  std::shared_ptr<const store::History> importedHistory(
      const std::shared_ptr<const store::History>& read) const;

  // follower.cpp: the watch, the reloads, the freshness check and the mirror.

  // Logs each key that does not read once, not at every state it is left out of.
  void noteSkipped(const Skipped& skipped) REQUIRES(mu);

  // Notes what key names, for the next state; a key of no known form is left out (and logged).
  void touch(std::string_view key) REQUIRES(mu);

  // Makes the state in keys current, built from base and what changed since. Called with mu
  // held; false when the keys do not read as a state. A change the current state already
  // holds (this instance's own write) is not read again, unless keys changed without the
  // manifest key (outside the service), which every instance must read alike.
  // whole, when given, holds every key (a load), and is read instead of base and pending.
  bool advance(const KeyMap* whole = nullptr) REQUIRES(mu);

  // Takes what a load found as the state etcd holds. Called with mu held.
  bool adopt(Loaded loaded) REQUIRES(mu);

  // One watch message; false when the state must be loaded again.
  bool apply(const WatchResponse& w) EXCLUDES(mu);

  bool isStopping() EXCLUDES(mu);

  // Loads everything again until it works or the backend ends, waiting longer after each
  // failure (a state that does not read is not worth asking for every moment).
  void reload();

  // Follows etcd from watchRevision: each message's changes make a new state.
  void followLoop();

  // Every kCheckEvery, or kPause while the last check did not confirm the state (so that an
  // instance cut off is current again soon after the network heals): reads the manifest
  // key's revision through the quorum; the state is current when it holds that revision
  // (the watch may take kWatchLag to bring it). A watch that lags more and has brought
  // nothing since the check before is opened again, on the next member: one that follows a
  // member cut off from the others, or a connection that died without a word, would
  // otherwise keep the instance behind until its silence limit. One that brings messages
  // is catching up, and is left to.
  void checkLoop();

  double staleness() EXCLUDES(mu);
  std::string staleReason() EXCLUDES(mu);

  void mirrorLoop();

  // writer.cpp: the store's writes as transactions.

  // Sends t; its answer, or the failure as the store answers it. unknown, when given, is set
  // when t went out and may have been applied though no answer said so.
  std::expected<TxnResponse, store::Error> txn(Endpoints& endpoints, const TxnRequest& t,
                                               bool* unknown = nullptr);

  // Puts the remembered requests among ops with a lease that outlives them, granted anew
  // each hour (so that each is kept between 24 and 25 hours); without one when etcd grants
  // none, as the store deletes them once they are old anyway.
  void attachLease(std::vector<Op>& ops);

  // Whether the transaction that writes the key batch landed, its answer having been lost:
  // the revision it made, or 0 when it did not land. Writes batch itself when it is missing,
  // so that the transaction, which requires batch to be missing, can never land later. Fails
  // when etcd gave no answer for requestTimeout.
  std::expected<int64_t, store::Error> settle(const std::string& batch);

  // The branches whose keys t put are at its revision, as the watch shows every instance;
  // the others keep theirs.
  void stampWritten(const TxnRequest& t, const Snapshot& next, const Snapshot& previous,
                    int64_t revision);

  store::Persisted persist(const Snapshot& next, const Snapshot& previous);

  // import.cpp: start-up, which loads the shared state or imports the file.

  // Writes s into the empty prefix: one transaction when it fits, else claimed by a marker
  // key, written in parts, and ended by the manifest key. Gives the revision of the manifest
  // key, or 0 when the prefix was not empty.
  std::expected<int64_t, store::Error> importState(const Snapshot& s);

  std::string importKey() const;

  // The prefix holds a state, which the mirror is about to write over the manifest file: a
  // file the mirror did not write (nor was imported) is moved aside, never overwritten; with
  // rollouts on, so is a rollouts file beside a manifest that is not the mirror's.
  store::Result keepForeignFile();

  error::Result<store::Opened> open(std::shared_ptr<const Snapshot> initial, store::Current cur);

  void close();
};

}  // namespace etcd
