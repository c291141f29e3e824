// Start-up: configuration from the environment, the store and its file, the route table,
// the listening line, and serving until a signal stops the process or serving fails; the
// monitoring (metrics listener, access log) when it is asked for.
#include <pthread.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/server.h"
#include "api/signatures.h"
#include "auth/guard.h"
#include "cli/cli.h"
#include "http/server.h"
#include "logging/log.h"
#include "ops/monitor.h"
#include "sign/signer.h"
#include "store/etcd/etcd_backend.h"
#include "store/etcd/layout.h"
#include "store/memo.h"
#include "store/store.h"
#include "store/text.h"

namespace {

// The variable's value when it is set and not empty, else the fallback.
std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

using logging::logLine;

// Ends the process at once: threads already started (the etcd follower, the store's writer)
// may still run, so the statics they use are not torn down under them.
[[noreturn]] void fatal(std::string_view text) {
  logLine(text);
  std::fflush(stdout);
  std::_Exit(1);
}

// The variable as a non-negative whole number, the fallback when it is unset or empty; any
// other value is fatal.
uint64_t envCount(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  std::string_view text(v);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) {
    fatal(std::string(name) + ": \"" + std::string(text) + "\" is not a non-negative whole number");
  }
  return n;
}

// Seconds from a variable, up to about 30 years (the clock's range allows no more).
std::chrono::seconds envSeconds(const char* name, uint64_t fallback) {
  uint64_t n = envCount(name, fallback);
  if (n > 1'000'000'000)
    fatal(std::string(name) + ": " + std::to_string(n) + " seconds is too many");
  return std::chrono::seconds(static_cast<int64_t>(n));
}

// Connections the descriptor limit leaves room for, after those the process itself needs
// (listening socket, event queues of each thread, the manifest file, standard streams).
uint64_t connectionsForDescriptors(unsigned long descriptors, unsigned threads) {
  const uint64_t reserved = 32 + 4 * static_cast<uint64_t>(threads);
  if (descriptors == 0) return 0;  // unknown: no limit of our own
  return descriptors > reserved ? descriptors - reserved : 1;
}

// SIGNING_KEY_FILE (a comma-separated list of key files, signing in that order) and
// SIGNING_TTL: the answers' signer, or none when no key is set.
std::shared_ptr<const sign::Signer> signerFromEnv() {
  const std::chrono::seconds ttl = envSeconds("SIGNING_TTL", 86400);
  if (ttl < std::chrono::seconds(2)) fatal("SIGNING_TTL: a signature must live 2 seconds or more");
  const std::string keyFiles = envOr("SIGNING_KEY_FILE", "");
  if (keyFiles.empty()) return nullptr;
  std::vector<sign::PrivateKey> keys;
  for (size_t at = 0; at <= keyFiles.size();) {
    const size_t end = std::min(keyFiles.find(',', at), keyFiles.size());
    const std::string file(store::trimSpace(std::string_view(keyFiles).substr(at, end - at)));
    if (file.empty()) fatal("SIGNING_KEY_FILE: an empty file name in the list");
    auto key = sign::loadPrivateKey(file);
    if (!key) fatal("SIGNING_KEY_FILE: " + key.error().message);
    keys.push_back(std::move(*key));
    at = end + 1;
  }
  auto signer = sign::Signer::make(std::move(keys), ttl);
  if (!signer) fatal("SIGNING_KEY_FILE: " + signer.error().message);
  return std::make_shared<const sign::Signer>(std::move(*signer));
}

// Serves the metrics on their own listener, with one thread, until stopped. Returns once
// listening, or with the listen error.
class MetricsListener {
 public:
  MetricsListener(const std::string& address, const ops::Monitor& monitor)
      : router_(monitor.metricsRoutes()) {
    std::promise<std::string> started;
    auto result = started.get_future();
    thread_ =
        std::jthread([this, address, started = std::move(started)](std::stop_token stop) mutable {
          bool told = false;
          http::ServeControl control;
          control.onListening = [&](unsigned short) {
            told = true;
            started.set_value("");
          };
          control.stop = stop;
          auto served = http::listenAndServe(address, router_, 1, control);
          if (!told) started.set_value(served ? "stopped" : served.error().message);
        });
    error_ = result.get();
  }
  const std::string& error() const { return error_; }

 private:
  http::Router router_;
  std::string error_;
  std::jthread thread_;  // last: stopped and joined first
};

// MANIFEST_ETCD_ENDPOINTS and MANIFEST_ETCD_PREFIX: the etcd settings, or none when no
// endpoint is set (the file alone).
std::optional<etcd::Settings> etcdFromEnv(const std::string& manifestPath, bool rollouts,
                                          std::optional<size_t> historyKeep) {
  const std::string prefix = envOr("MANIFEST_ETCD_PREFIX", etcd::kDefaultPrefix);
  if (!prefix.ends_with('/')) fatal("MANIFEST_ETCD_PREFIX: \"" + prefix + "\" must end with \"/\"");
  const std::string endpoints = envOr("MANIFEST_ETCD_ENDPOINTS", "");
  if (endpoints.empty()) return std::nullopt;
  auto urls = etcd::parseEndpoints(endpoints);
  if (!urls) fatal("MANIFEST_ETCD_ENDPOINTS: " + urls.error().message);
  etcd::Settings s;
  s.endpoints = std::move(*urls);
  s.prefix = prefix;
  s.manifestPath = manifestPath;
  s.staleAfter = envSeconds("MANIFEST_ETCD_STALE_AFTER", 10);
  if (s.staleAfter.count() == 0) fatal("MANIFEST_ETCD_STALE_AFTER: must be at least 1 second");
  s.maxStaleness = envSeconds("MANIFEST_ETCD_MAX_STALENESS", 0);
  s.historyKeep = historyKeep;
  s.rollouts = rollouts;
  return s;
}

// Reads the tokens file again on every SIGHUP, which the caller has blocked in every thread;
// a bad file keeps the tokens already loaded. Stops when it goes.
class ReloadOnHangup {
 public:
  explicit ReloadOnHangup(auth::Guard& guard)
      : thread_([&guard, this] {
          sigset_t hangup;
          sigemptyset(&hangup);
          sigaddset(&hangup, SIGHUP);
          for (;;) {
            int signal = 0;
            if (sigwait(&hangup, &signal) != 0 || stopping_.load()) return;
            auto n = guard.reload();
            if (n) {
              logLine("TOKENS_FILE: reloaded, " + std::to_string(*n) + " tokens");
            } else {
              logLine("TOKENS_FILE: not reloaded, the previous tokens stay: " + n.error().message);
            }
          }
        }) {}
  ~ReloadOnHangup() {
    stopping_.store(true);
    pthread_kill(thread_.native_handle(), SIGHUP);
    thread_.join();
  }

 private:
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Where the state is kept: with etcd it is shared by every instance, and the file is its
// mirror; else the file alone.
struct Storage {
  std::unique_ptr<store::Backend> backend;
  etcd::EtcdBackend* shared = nullptr;  // backend, when it is etcd's
  std::string failedOpen;               // what the fatal line of a failed open starts with
  std::string opened;                   // logged once open, unless empty
};

// A switch variable: 0 or unset is off, 1 is on, anything else is fatal.
bool envSwitch(const char* name) {
  const std::string v = envOr(name, "0");
  if (v != "0" && v != "1")
    fatal(std::string(name) + ": invalid value \"" + v + "\" (want 0 or 1)");
  return v == "1";
}

// HISTORY=1: the change history, HISTORY_KEEP entries per subject; none when it is off.
std::optional<size_t> historyFromEnv() {
  const bool on = envSwitch("HISTORY");
  const uint64_t keep = envCount("HISTORY_KEEP", 100);
  if (keep < 1) fatal("HISTORY_KEEP: must keep at least 1 entry");
  if (!on) return std::nullopt;
  return static_cast<size_t>(keep);
}

// countRevisions: the file keeps a revision counter beside it (signed look-ups carry the
// revision, which must survive restarts).
// rollouts: the file keeps the slots' rollouts in a second file beside it.
Storage storageFromEnv(const std::string& manifestPath, bool countRevisions, bool rollouts,
                       std::optional<size_t> historyKeep) {
  if (std::optional<etcd::Settings> shared = etcdFromEnv(manifestPath, rollouts, historyKeep)) {
    auto backend = std::make_unique<etcd::EtcdBackend>(*shared);
    etcd::EtcdBackend* etcd = backend.get();
    return {std::move(backend), etcd,
            "MANIFEST_ETCD_ENDPOINTS: ", "sharing the state through etcd under " + shared->prefix};
  }
  return {store::fileBackend(manifestPath, countRevisions, &json::Instant::nowUTC, rollouts,
                             historyKeep),
          nullptr, "load manifest: ", ""};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return cli::run(argc, argv);

  // SIGHUP rereads the tokens file: blocked here, before any thread starts, and taken by
  // the thread that waits for it. An ignored SIGHUP (nohup) would be discarded before it is
  // waited for, so its default action is restored first. Without the file it is left as is.
  const std::string tokensFile = envOr("TOKENS_FILE", "");
  if (!tokensFile.empty()) {
    std::signal(SIGHUP, SIG_DFL);
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
  }

  const std::string addr = envOr("HTTP_PUBLIC", ":8080");
  const std::string manifestPath = envOr("MANIFEST_PATH", "/data/manifest.json");
  const std::string vendor = envOr("APP_VENDOR", "YourVendor");
  const std::string product = envOr("APP_PRODUCT", "YourProduct");
  const std::string token = envOr("API_TOKEN", "");
  const std::string metricsAddr = envOr("METRICS_ADDR", "");
  const bool accessLog = envSwitch("ACCESS_LOG");

  const bool pinThreads = envSwitch("HTTP_PIN_THREADS");

  const std::string io = envOr("HTTP_IO", "epoll");
  if (io != "epoll" && io != "uring") {
    fatal("HTTP_IO: invalid value \"" + io + "\" (want epoll or uring)");
  }

  const bool rollouts = envSwitch("ROLLOUTS");

  // The look-up answers kept, in MiB: beyond it an answer is made for each request.
  const uint64_t answerCacheMiB = envCount("ANSWER_CACHE_MB", 4);
  if (answerCacheMiB > (uint64_t{1} << 20)) fatal("ANSWER_CACHE_MB: at most 1048576 MiB");
  store::answerBudget().setLimit(static_cast<size_t>(answerCacheMiB << 20));

  const unsigned threads = http::usableCpus();
  http::ServeOptions options;
  options.pinThreads = pinThreads;
  if (io == "uring") options.io = http::ServeOptions::Io::Uring;
  options.deadlines.header = envSeconds("HTTP_HEADER_TIMEOUT", 60);
  options.deadlines.body = envSeconds("HTTP_BODY_TIMEOUT", 60);
  options.deadlines.idle = envSeconds("HTTP_IDLE_TIMEOUT", 75);
  options.deadlines.write = envSeconds("HTTP_WRITE_TIMEOUT", 60);
  options.shutdownTimeout = envSeconds("SHUTDOWN_TIMEOUT", 10);
  const unsigned long descriptors = http::raiseDescriptorLimit();
  options.maxConnections = static_cast<size_t>(
      envCount("HTTP_MAX_CONNECTIONS", connectionsForDescriptors(descriptors, threads)));

  const std::shared_ptr<const sign::Signer> signer = signerFromEnv();

  const std::optional<size_t> historyKeep = historyFromEnv();
  Storage storage = storageFromEnv(manifestPath, signer != nullptr, rollouts, historyKeep);
  store::Store st(std::move(storage.backend), vendor, product);
  if (auto r = st.open(); !r) fatal(storage.failedOpen + r.error().message);
  if (!storage.opened.empty()) logLine(storage.opened);

  auth::Guard guard(token, tokensFile);
  std::unique_ptr<ReloadOnHangup> reloader;
  if (guard.scoped()) {
    auto n = guard.reload();
    if (!n) fatal("TOKENS_FILE: " + n.error().message);
    logLine("TOKENS_FILE: " + std::to_string(*n) + " tokens loaded");
    reloader = std::make_unique<ReloadOnHangup>(guard);
  }

  api::Server server(st, guard, signer);
  server.setRollouts(rollouts);
  std::function<double()> staleness;
  if (storage.shared != nullptr) {
    etcd::EtcdBackend* etcd = storage.shared;
    staleness = [etcd] { return etcd->staleness(); };
    server.setFreshness({staleness, [etcd] { return etcd->staleReason(); },
                         static_cast<double>(etcd->settings().staleAfter.count()),
                         static_cast<double>(etcd->settings().maxStaleness.count())});
  }
  const http::Router router = server.routes();

  // Without either setting there is no observer at all: serving is exactly as before.
  std::unique_ptr<ops::Monitor> monitor;
  std::unique_ptr<MetricsListener> metrics;
  http::ServeControl control;
  if (!metricsAddr.empty() || accessLog) {
    monitor = std::make_unique<ops::Monitor>(
        router, st,
        ops::Monitor::Options{!metricsAddr.empty(), accessLog, staleness,
                              guard.scoped() ? &guard : nullptr, rollouts});
    control.observer = monitor.get();
  }
  if (!metricsAddr.empty()) {
    metrics = std::make_unique<MetricsListener>(metricsAddr, *monitor);
    if (!metrics->error().empty()) fatal("METRICS_ADDR: " + metrics->error());
    logLine("metrics on " + metricsAddr + "/metrics");
  }

  if (signer) {
    std::string ids;
    for (const std::string& id : signer->keyIds())
      ids += (ids.empty() ? "key id " : ", key id ") + id;
    logLine(signer->keys().size() == 1
                ? "signing answers with " + ids
                : "signing answers with " + std::to_string(signer->keys().size()) +
                      " keys: " + ids);
  }
  if (options.pinThreads) logLine(std::to_string(threads) + " serving threads, one per CPU");
  logLine("agent listening on " + addr + " (admin UI at /admin)");
  auto served = http::listenAndServe(addr, router, threads, control, options);
  metrics.reset();
  monitor.reset();  // writes what the access log still holds
  reloader.reset();
  if (!served) fatal(served.error().message);
  logLine("stopped");
  return 0;
}
