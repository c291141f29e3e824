/*
 * Counts requests, connections and state writes, and renders them as metric text at scrape. Each
 * serving thread records into its own shard, created on its first event and owned by HttpMetrics,
 * so recording is plain atomic loads and stores; HttpMetrics::expose sums the shards under the
 * mutex while threads may go on counting. A request's route, method and status are packed into one
 * integer, which is the table key while counting and the sort key while printing. WriteMetrics
 * needs no shards because it has one writer, and exposeProcess keeps no state and reads the
 * process's figures on each call.
 */
#include "ops/metrics.h"

#include <array>
#include <map>

#include "ops/exposition.h"
#include "ops/proc_stats.h"

#ifndef AGENT_VERSION
#define AGENT_VERSION "unknown"
#endif
#ifndef AGENT_REVISION
#define AGENT_REVISION "unknown"
#endif

namespace ops {
namespace {

// The position is the method number packed into request keys, so "other" must stay last
// (methodIndex returns the last index when nothing matches) and the list must stay within 16
// entries, the four bits a key gives the method.
constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                         "OPTIONS", "CONNECT", "TRACE", "PATCH", "other"};
constexpr size_t kMethodCount = std::size(kMethods);

// The same bounds as kBucketBounds, entry for entry: observe picks a bucket by these and the
// exposition labels it with those, so a change to one needs the same change to the other.
constexpr std::chrono::nanoseconds kBucketNanos[kBuckets] = {
    std::chrono::microseconds(50),  std::chrono::microseconds(100), std::chrono::microseconds(250),
    std::chrono::microseconds(500), std::chrono::milliseconds(1),   std::chrono::microseconds(2500),
    std::chrono::milliseconds(5),   std::chrono::milliseconds(10),  std::chrono::milliseconds(25),
    std::chrono::milliseconds(50),  std::chrono::milliseconds(100), std::chrono::milliseconds(250),
    std::chrono::milliseconds(500), std::chrono::seconds(1)};

// Matching is exact and case-sensitive: "GET" gives 0, while "get" matches none of the first nine
// and gives 9, "other".
size_t methodIndex(std::string_view method) {
  for (size_t i = 0; i + 1 < kMethodCount; ++i)
    if (kMethods[i] == method) return i;
  return kMethodCount - 1;
}

// Adds one to a counter only this thread writes: a plain load and store, no locked add.
void bump(std::atomic<uint64_t>& c, uint64_t n = 1) {
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

uint64_t get(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }

}  // namespace

std::string_view methodLabel(std::string_view method) { return kMethods[methodIndex(method)]; }

// Bounds are inclusive: exactly 100 microseconds stops at index 1, one nanosecond more goes to
// index 2, and anything above 1 second ends at kBuckets, the +Inf bucket. A negative duration
// falls in bucket 0 and adds nothing to the sum.
void Histogram::observe(std::chrono::nanoseconds d) {
  size_t i = 0;
  while (i < kBuckets && d > kBucketNanos[i]) ++i;
  bump(buckets[i]);
  bump(sumNanos, static_cast<uint64_t>(std::max<int64_t>(d.count(), 0)));
}

// --- HttpMetrics ---------------------------------------------------------------------------

// One thread's counts. Requests by (route, method, status) live in an open-addressing table
// that only its thread inserts into; a key is published after its count is zeroed, so the
// scrape sees a key only with a valid count.
struct alignas(64) HttpMetrics::Shard {
  static constexpr size_t kSlots = 2048;  // routes x methods x statuses in use stay far below
  explicit Shard(size_t routes) : durations(routes) {}

  void count(uint32_t key) {
    size_t i = (key * 2654435761u) % kSlots;
    // Linear probing that wraps at the end of the table. Keys are never removed, so the first free
    // slot proves the key absent; if all slots hold other keys, the loop ends and the request is
    // not counted here.
    for (size_t probes = 0; probes < kSlots; ++probes, i = (i + 1) % kSlots) {
      uint32_t k = keys[i].load(std::memory_order_relaxed);
      if (k == key) return bump(counts[i]);
      if (k == 0) {
        counts[i].store(1, std::memory_order_relaxed);
        // Pairs with the acquire load in expose: a scrape that sees this key also sees the 1
        // stored just before it.
        keys[i].store(key, std::memory_order_release);
        return;
      }
    }
  }

  std::atomic<uint64_t> opened{0}, closed{0};
  std::array<std::atomic<uint32_t>, kSlots> keys{};  // 0: free
  std::array<std::atomic<uint64_t>, kSlots> counts{};
  std::vector<Histogram> durations;  // by route
};

namespace {
// Starts at 1 because shard() uses 0 for a thread that has no shard yet.
std::atomic<uint64_t> nextMetricsId{1};
// A request key: route + 1 (so that no key is 0), method and status.
uint32_t requestKey(size_t route, size_t method, int status) {
  // Status takes bits 0 to 9, method bits 10 to 13, the route the rest. Route 2, POST (2) and 200
  // give 3 * 16384 + 2 * 1024 + 200 = 51400; expose takes it apart with the same shifts and masks.
  return static_cast<uint32_t>(((route + 1) << 14) | (method << 10) |
                               static_cast<uint32_t>(status & 0x3FF));
}
}  // namespace

HttpMetrics::HttpMetrics(const std::vector<std::string_view>& routes)
    : id_(nextMetricsId.fetch_add(1)), routes_(routes.begin(), routes.end()) {
  // Keeps at least one route, since routeIndex falls back to size() - 1, which would wrap on an
  // empty list.
  if (routes_.empty()) routes_.emplace_back("none");
}

HttpMetrics::~HttpMetrics() = default;

HttpMetrics::Shard& HttpMetrics::shard() {
  // One cached shard per thread, checked by id rather than by address, since a later instance
  // could be given the address of a destroyed one. The lock is taken only when the id differs. The
  // shard stays put when shards_ grows, as the vector moves only the owning pointers.
  thread_local uint64_t owner = 0;
  thread_local Shard* mine = nullptr;
  if (owner != id_) {
    locking::MutexLock lock(mu_);
    shards_.push_back(std::make_unique<Shard>(routes_.size()));
    mine = shards_.back().get();
    owner = id_;
  }
  return *mine;
}

size_t HttpMetrics::routeIndex(std::string_view route) const {
  for (size_t i = 0; i < routes_.size(); ++i)
    if (routes_[i] == route) return i;
  return routes_.size() - 1;
}

void HttpMetrics::connectionOpened() { bump(shard().opened); }
void HttpMetrics::connectionClosed() { bump(shard().closed); }

void HttpMetrics::request(std::string_view route, std::string_view method, int status,
                          std::chrono::nanoseconds duration) {
  Shard& s = shard();
  size_t r = routeIndex(route);
  s.count(requestKey(r, methodIndex(method), status));
  s.durations[r].observe(duration);
}

void HttpMetrics::expose(std::string& out) const {
  // Summed over the shards first; series in a fixed order (route, method, status).
  std::map<uint32_t, uint64_t> requests;  // by key, which sorts by route, method, status
  // Starts at zero, like sums, so each shard can simply be added in.
  std::vector<std::array<uint64_t, kBuckets + 1>> buckets(routes_.size());
  std::vector<uint64_t> sums(routes_.size(), 0);
  uint64_t opened = 0, closed = 0;
  {
    // Keeps shards_ from growing during the walk; it does not stop the counters, so figures read
    // here may be a few events apart.
    locking::MutexLock lock(mu_);
    for (const auto& s : shards_) {
      opened += get(s->opened);
      closed += get(s->closed);
      for (size_t i = 0; i < Shard::kSlots; ++i) {
        uint32_t key = s->keys[i].load(std::memory_order_acquire);
        if (key == 0) continue;
        requests[key] += get(s->counts[i]);
      }
      for (size_t r = 0; r < routes_.size(); ++r) {
        for (size_t b = 0; b <= kBuckets; ++b) buckets[r][b] += get(s->durations[r].buckets[b]);
        sums[r] += get(s->durations[r].sumNanos);
      }
    }
  }

  appendHelp(out, "manifest_agent_http_requests_total", "counter",
             "Requests answered, by route pattern, method and status code.");
  for (auto [key, n] : requests) {
    out += "manifest_agent_http_requests_total{route=\"";
    appendLabelValue(out, routes_[(key >> 14) - 1]);
    out += "\",method=\"";
    out += kMethods[(key >> 10) & 0xF];
    out += "\",code=\"";
    appendNumber(out, key & 0x3FF);
    out += "\"} ";
    appendNumber(out, n);
    out += '\n';
  }

  appendHelp(out, "manifest_agent_http_request_duration_seconds", "histogram",
             "Time from a request's first byte to its answer made, by route pattern.");
  std::string labels;
  // Every route gets a histogram, even with no requests yet, whereas the counter above lists only
  // combinations that have occurred.
  for (size_t r = 0; r < routes_.size(); ++r) {
    uint64_t counts[kBuckets + 1];
    std::copy(buckets[r].begin(), buckets[r].end(), counts);
    labels = "route=\"";
    appendLabelValue(labels, routes_[r]);
    labels += '"';
    appendHistogram(out, "manifest_agent_http_request_duration_seconds", labels, kBucketBounds,
                    counts, sums[r]);
  }

  appendHelp(out, "manifest_agent_http_connections", "gauge", "Open client connections.");
  // The totals are read while connections come and go: one that opens and closes between the two
  // reads can leave opened at 0 and closed at 1. The subtraction would then wrap to a huge number,
  // so 0 is shown instead.
  appendSample(out, "manifest_agent_http_connections", opened >= closed ? opened - closed : 0);
  appendHelp(out, "manifest_agent_http_connections_accepted_total", "counter",
             "Client connections accepted.");
  appendSample(out, "manifest_agent_http_connections_accepted_total", opened);
}

// --- WriteMetrics --------------------------------------------------------------------------

void WriteMetrics::record(const store::WriteReport& w) {
  // The store reports one write at a time (from its one writer thread).
  if (w.ok) {
    bump(ok_);
    // A failed write leaves the last size as it was, but its duration is still observed below.
    lastBytes_.store(w.bytes, std::memory_order_relaxed);
  } else {
    bump(failed_);
  }
  durations_.observe(w.duration);
}

void WriteMetrics::expose(std::string& out, const store::Counts& counts) const {
  appendHelp(out, "manifest_agent_manifest_writes_total", "counter",
             "Writes of the state (manifest file rewrites, or etcd transactions), by result.");
  out += "manifest_agent_manifest_writes_total{result=\"ok\"} ";
  appendNumber(out, get(ok_));
  out += "\nmanifest_agent_manifest_writes_total{result=\"error\"} ";
  appendNumber(out, get(failed_));
  out += '\n';
  appendHelp(
      out, "manifest_agent_manifest_write_duration_seconds", "histogram",
      "Time of one write of the state: a file rewrite with its flushes, or an etcd transaction.");
  uint64_t counts_[kBuckets + 1];
  for (size_t b = 0; b <= kBuckets; ++b) counts_[b] = get(durations_.buckets[b]);
  appendHistogram(out, "manifest_agent_manifest_write_duration_seconds", "", kBucketBounds, counts_,
                  get(durations_.sumNanos));
  appendHelp(
      out, "manifest_agent_manifest_bytes", "gauge",
      "Size of the last write of the state: the manifest file, or the etcd transaction request.");
  appendSample(out, "manifest_agent_manifest_bytes", get(lastBytes_));
  appendHelp(out, "manifest_agent_releases", "gauge", "Releases held, over every product.");
  appendSample(out, "manifest_agent_releases", counts.releases);
  appendHelp(out, "manifest_agent_products", "gauge", "Products held.");
  appendSample(out, "manifest_agent_products", counts.products);
}

// --- Build and process ---------------------------------------------------------------------

void exposeProcess(std::string& out, std::chrono::system_clock::time_point startTime) {
  appendHelp(out, "manifest_agent_build_info", "gauge", "Always 1; the labels name the build.");
  out += "manifest_agent_build_info{version=\"";
  appendLabelValue(out, AGENT_VERSION);
  out += "\",revision=\"";
  appendLabelValue(out, AGENT_REVISION);
  out += "\"} 1\n";

  const ProcStats proc = readProcStats();
  appendHelp(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent.");
  out += "process_cpu_seconds_total ";
  appendSeconds(out, proc.cpuSeconds);
  out += '\n';
  appendHelp(out, "process_resident_memory_bytes", "gauge", "Resident memory size.");
  appendSample(out, "process_resident_memory_bytes", proc.residentBytes);
  appendHelp(out, "process_open_fds", "gauge", "Open file descriptors.");
  appendSample(out, "process_open_fds", proc.openFds);
  appendHelp(out, "process_start_time_seconds", "gauge",
             "Start time of the process since the Unix epoch.");
  out += "process_start_time_seconds ";
  appendSeconds(out, std::chrono::duration<double>(startTime.time_since_epoch()).count());
  out += '\n';
}

}  // namespace ops
