// Start-up: configuration from the environment, the store and its file, the route table,
// the listening line, and serving until the process is killed or serving fails.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "api/server.h"
#include "cli/cli.h"
#include "http/server.h"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return cli::run(argc, argv);

  const std::string addr = envOr("HTTP_PUBLIC", ":8080");
  const std::string manifestPath = envOr("MANIFEST_PATH", "/data/manifest.json");
  const std::string vendor = envOr("APP_VENDOR", "YourVendor");
  const std::string product = envOr("APP_PRODUCT", "YourProduct");
  const std::string token = envOr("API_TOKEN", "");

  store::Store st(manifestPath, vendor, product);
  if (auto r = st.loadIfExists(); !r) fatal("load manifest: " + r.error().message);

  const api::Server server(st, token);
  const http::Router router = server.routes();

  logLine("agent listening on " + addr + " (admin UI at /admin)");
  fatal(http::listenAndServe(addr, router, http::usableCpus()));
}
