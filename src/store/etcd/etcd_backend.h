// The store's state shared through etcd by any number of instances: each keeps the whole
// state in memory, writes its changes as transactions that compare the revision its state
// was built from, and follows the others' changes with a watch.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/url.h"
#include "error/error.h"
#include "store/backend.h"
#include "store/branch_text.h"

namespace etcd {

struct Settings {
  std::vector<client::Url> endpoints;  // tried in turn
  std::string prefix;
  // Written as a mirror of the shared state after each change, off the request path; its
  // manifest is imported when the prefix is empty at start-up. Empty: none.
  std::string manifestPath;
  // The longest wait for one answer of etcd: a write that etcd cannot commit (no quorum)
  // fails after this.
  std::chrono::milliseconds requestTimeout{4500};
  // How long start-up retries while etcd cannot be reached.
  std::chrono::milliseconds startTimeout{30'000};
  // Past this long without confirming that it holds the cluster's latest change, the
  // instance logs that it is stale (and once current again, that it is).
  std::chrono::seconds staleAfter{10};
  // Past this long look-ups are refused rather than answered from a state that may be
  // superseded (the api's to enforce); 0: never.
  std::chrono::seconds maxStaleness{0};
  // With the change history on: the entries kept per subject. Off when none.
  std::optional<size_t> historyKeep;
  // With staged rollouts on: the import takes the rollouts file beside the manifest too
  // (store::rolloutsPath), and the mirror writes it after the manifest.
  bool rollouts = false;
};

// A comma-separated list of http:// client URLs (blanks around each allowed); the error (of
// kind Invalid) says what is wrong.
[[nodiscard]] error::Result<std::vector<client::Url>> parseEndpoints(std::string_view text);

class EtcdBackend final : public store::Backend {
 public:
  explicit EtcdBackend(Settings settings);
  ~EtcdBackend() override;

  // Loads the shared state, importing the manifest file (any layout the file backend reads)
  // when the prefix is empty, so that of several instances started together one imports;
  // then follows etcd and pushes every later state through current. Retries for
  // startTimeout while etcd cannot be reached.
  [[nodiscard]] error::Result<store::Opened> open(std::shared_ptr<const store::Snapshot> initial,
                                                  store::Current current) override;

  store::Persisted persist(const store::Snapshot& next, const store::Snapshot& previous) override;
  void close() override;

  // Seconds since the state was last confirmed to hold the cluster's latest change (a
  // linearizable read of the manifest key's revision, made every second while open), and
  // why the last check did not confirm it ("" when it did). From any thread.
  double staleness() const;
  std::string staleReason() const;
  const Settings& settings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  store::TextKeeper textKeeper_;  // of the states written
};

}  // namespace etcd
