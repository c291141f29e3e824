// Start-up: configuration from the environment, the store and its file, the route table,
// the listening line, and serving until the process is killed or serving fails; the
// monitoring (metrics listener, access log) when it is asked for.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "api/answer.h"
#include "api/server.h"
#include "cli/cli.h"
#include "http/server.h"
#include "ops/monitor.h"
#include "sign/signer.h"
#include "store/store.h"

namespace {

// The variable's value when it is set and not empty, else the fallback.
std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

// One line on standard error, prefixed with the local date and time.
void logLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void fatal(std::string_view text) {
  logLine(text);
  std::exit(1);
}

// SIGNING_KEY_FILE and SIGNING_TTL: the answers' signer, or none when no key is set.
std::unique_ptr<sign::Signer> signerFromEnv() {
  const std::string keyFile = envOr("SIGNING_KEY_FILE", "");
  const std::string ttlText = envOr("SIGNING_TTL", "86400");
  long long ttl = 0;
  auto [end, ec] = std::from_chars(ttlText.data(), ttlText.data() + ttlText.size(), ttl);
  if (ec != std::errc() || end != ttlText.data() + ttlText.size() || ttl < 2 ||
      ttl > 366LL * 86400) {
    fatal("SIGNING_TTL: invalid value \"" + ttlText + "\" (want seconds, 2 to 31622400)");
  }
  if (keyFile.empty()) return nullptr;
  auto key = sign::loadPrivateKey(keyFile);
  if (!key) fatal("SIGNING_KEY_FILE: " + key.error().message);
  return std::make_unique<sign::Signer>(std::move(*key), std::chrono::seconds(ttl));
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
          std::string failure = http::listenAndServe(address, router_, 1, control);
          if (!told) started.set_value(failure.empty() ? "stopped" : failure);
        });
    error_ = result.get();
  }
  const std::string& error() const { return error_; }

 private:
  http::Router router_;
  std::string error_;
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return cli::run(argc, argv);

  const std::string addr = envOr("HTTP_PUBLIC", ":8080");
  const std::string manifestPath = envOr("MANIFEST_PATH", "/data/manifest.json");
  const std::string vendor = envOr("APP_VENDOR", "YourVendor");
  const std::string product = envOr("APP_PRODUCT", "YourProduct");
  const std::string token = envOr("API_TOKEN", "");
  const std::string metricsAddr = envOr("METRICS_ADDR", "");
  const std::string accessLog = envOr("ACCESS_LOG", "0");
  if (accessLog != "0" && accessLog != "1") {
    fatal("ACCESS_LOG: invalid value \"" + accessLog + "\" (want 0 or 1)");
  }

  const std::unique_ptr<sign::Signer> signer = signerFromEnv();
  api::setSigner(signer.get());

  store::Store st(manifestPath, vendor, product);
  if (auto r = st.loadIfExists(); !r) fatal("load manifest: " + r.error().message);

  const api::Server server(st, token);
  const http::Router router = server.routes();

  // Without either setting there is no observer at all: serving is exactly as before.
  std::unique_ptr<ops::Monitor> monitor;
  std::unique_ptr<MetricsListener> metrics;
  http::ServeControl control;
  if (!metricsAddr.empty() || accessLog == "1") {
    monitor = std::make_unique<ops::Monitor>(
        router, st, ops::Monitor::Options{!metricsAddr.empty(), accessLog == "1"});
    control.observer = monitor.get();
  }
  if (!metricsAddr.empty()) {
    metrics = std::make_unique<MetricsListener>(metricsAddr, *monitor);
    if (!metrics->error().empty()) fatal("METRICS_ADDR: " + metrics->error());
    logLine("metrics on " + metricsAddr + "/metrics");
  }

  if (signer) logLine("signing answers with key id " + signer->keyId());
  logLine("agent listening on " + addr + " (admin UI at /admin)");
  std::string failure = http::listenAndServe(addr, router, http::usableCpus(), control);
  metrics.reset();
  monitor.reset();  // writes what the access log still holds
  if (!failure.empty()) fatal(failure);
}
