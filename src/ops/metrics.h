// Counters and histograms of the service, and the families they expose (exposition.h
// writes the text format, proc_stats.h reads the process's own figures). Request counts are kept
// per serving thread and summed at scrape, so counting costs a request no shared cache line and no
// lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "locking/mutex.h"
#include "store/store.h"

namespace ops {

// Upper bounds of the duration histograms, in seconds, as written in the exposition.
inline constexpr std::string_view kBucketBounds[] = {
    "5e-05", "0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005",
    "0.01",  "0.025",  "0.05",    "0.1",    "0.25",  "0.5",    "1"};
inline constexpr size_t kBuckets = std::size(kBucketBounds);

// The label value of a method: the standard methods as they are, everything else "other",
// so that clients cannot create series.
std::string_view methodLabel(std::string_view method);

// A histogram written by one thread at a time (per-thread shards, or under a lock) and read
// by the scrape at any time.
struct Histogram {
  std::atomic<uint64_t> buckets[kBuckets + 1] = {};  // per bucket, not cumulative; last +Inf
  std::atomic<uint64_t> sumNanos{0};
  void observe(std::chrono::nanoseconds d);
};

// Requests by route, method and status, request durations by route, and connections.
class HttpMetrics {
 public:
  // routes: every route label there can be (Router::patterns()).
  explicit HttpMetrics(const std::vector<std::string_view>& routes);
  ~HttpMetrics();
  HttpMetrics(const HttpMetrics&) = delete;
  HttpMetrics& operator=(const HttpMetrics&) = delete;

  void connectionOpened();
  void connectionClosed();
  // An unknown route counts as the last route given.
  void request(std::string_view route, std::string_view method, int status,
               std::chrono::nanoseconds duration);

  // Appends the families manifest_agent_http_*.
  void expose(std::string& out) const EXCLUDES(mu_);

 private:
  struct Shard;
  Shard& shard() EXCLUDES(mu_);
  size_t routeIndex(std::string_view route) const;

  const uint64_t id_;  // tells a thread's cached shard of another instance from its own
  std::vector<std::string> routes_;
  mutable locking::Mutex mu_;
  std::vector<std::unique_ptr<Shard>> shards_ GUARDED_BY(mu_);  // live as long as this
};

// Writes of the state (reported by the store: file rewrites, or etcd transactions), and what
// the manifest holds.
class WriteMetrics {
 public:
  void record(const store::WriteReport& w);
  // Appends the families manifest_agent_manifest_*, manifest_agent_releases and
  // manifest_agent_products.
  void expose(std::string& out, const store::Counts& counts) const;

 private:
  std::atomic<uint64_t> ok_{0}, failed_{0}, lastBytes_{0};
  Histogram durations_;
};

// Appends manifest_agent_build_info and the process_* families. startTime: when the process
// started, as wall-clock time.
void exposeProcess(std::string& out, std::chrono::system_clock::time_point startTime);

}  // namespace ops
