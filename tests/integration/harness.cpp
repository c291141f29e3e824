/*
 * Gives the integration tests a service process to talk to and one-shot HTTP calls for talking to
 * it. An Agent settles its manifest path, host and port when constructed; start() then launches
 * the binary with them in its environment and probes /healthz until it answers. get() and post()
 * go through request(), which builds the raw text, sends it on a new connection and, when
 * ANSWERS_DIR is defined, also logs the answer. The output and manifest accessors read the files
 * on disk afresh at each call.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/fixture.h"
#include "json/reader.h"
#include "json/writer.h"
#include "net.h"
#include "store/records_json.h"

#ifndef AGENT_BINARY
#error AGENT_BINARY must name the service binary
#endif

namespace itest {
namespace fs = std::filesystem;

#ifdef ANSWERS_DIR
// Appends the request line and the answer, as one JSON line, to this process's file in
// ANSWERS_DIR; a later test checks every recorded answer against docs/openapi.yaml.
static void record(const std::string& method, const std::string& target, const Response& r) {
  std::string line = "{\"method\":";
  json::appendString(line, method);
  line += ",\"target\":";
  json::appendString(line, target);
  line += ",\"status\":" + std::to_string(r.status) + ",\"headers\":{";
  // The first value of each header.
  for (auto it = r.headers.begin(); it != r.headers.end(); it = r.headers.upper_bound(it->first)) {
    if (it != r.headers.begin()) line += ',';
    json::appendString(line, it->first);
    line += ':';
    json::appendString(line, it->second);
  }
  line += "},\"body\":";
  json::appendString(line, r.body);
  line += "}\n";
  fs::create_directories(ANSWERS_DIR);
  // With the pid in the name, test processes running side by side never write to the same file.
  // Failing to open or write it is silent: recording is extra and must not fail a test.
  std::string path = std::string(ANSWERS_DIR) + "/answers-" + std::to_string(::getpid()) + ".jsonl";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // write() may take only part of the line, so the loop goes on from off until all of it is out.
  for (size_t off = 0; off < line.size();) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}
#endif

Response request(int port, const std::string& method, const std::string& target,
                 const std::string& body, const std::vector<std::string>& headers) {
  return request("127.0.0.1", port, method, target, body, headers);
}

Response request(const std::string& host, int port, const std::string& method,
                 const std::string& target, const std::string& body,
                 const std::vector<std::string>& headers) {
  Connection c(port, host);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  // A POST or PUT with an empty body still says "Content-Length: 0", while a GET without a body
  // sends no length at all.
  if (!body.empty() || method == "POST" || method == "PUT")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  c.send(req);
  // The answer to a HEAD may state a Content-Length though no body follows, so the reader has to
  // be told not to wait for one.
  auto r = c.read(method == "HEAD");
#ifdef ANSWERS_DIR
  if (r) record(method, target, *r);
#endif
  // No answer becomes a default Response, so callers can compare the status without testing an
  // optional first.
  return r ? *r : Response{};
}

std::string largeManifest(long releases, long products) {
  std::string text;
  json::Writer w(text, true);
  store::write(w, bench::makeManifest(releases, products));
  return text;
}

int answeredVersion(const std::string& body) {
  auto doc = json::parse(body);
  if (!doc) return -1;
  auto member = [](json::Value v, std::string_view key) -> std::optional<json::Value> {
    for (auto m : v.members())
      if (m.key == key) return m.value;
    return std::nullopt;
  };
  auto release = member(doc->root(), "release");
  auto version = release ? member(*release, "version") : std::nullopt;
  // atoi stops at the first character that is not a digit, so the text 12.3 gives 12.
  return version ? std::atoi(std::string(version->text()).c_str()) : -1;
}

int freePort() { return support::freeLoopbackPort(); }

Agent::Agent() : Agent(Options{}) {}

Agent::Agent(Options opts) : opts_(std::move(opts)) {
  manifestPath_ = opts_.manifestPath.empty() ? dir_ + "/data/manifest.json" : opts_.manifestPath;
  // Done only here, never in start(), so a restart meets the file as the last run left it. The
  // flag also tells an empty manifest file from none at all.
  if (opts_.writeManifest) {
    fs::create_directories(fs::path(manifestPath_).parent_path());
    writeFile(manifestPath_, opts_.manifest);
  }
  if (!opts_.host.empty()) host_ = opts_.host;
  port_ = freePort();
}

// child_ is declared after tmp_ and so is destroyed before it; keep that order, as the process has
// its logs in that directory.
Agent::~Agent() = default;

bool Agent::start() {
  std::string listen = opts_.listen.empty() ? host_ + ":" + std::to_string(port_) : opts_.listen;
  std::map<std::string, std::string> env{{"HTTP_PUBLIC", listen}, {"MANIFEST_PATH", manifestPath_}};
  // The suite runs once more with every service serving on io_uring (ctest label uring).
  if (const char* io = std::getenv("TEST_HTTP_IO"); io != nullptr && *io != '\0')
    env["HTTP_IO"] = io;
  // Applied last, so a test's own entries win over HTTP_PUBLIC, MANIFEST_PATH and HTTP_IO.
  for (const auto& [k, v] : opts_.env) env[k] = v;
  child_ = support::Child({.argv = {AGENT_BINARY},
                           .env = std::move(env),
                           .out = dir_ + "/stdout.log",
                           .err = dir_ + "/stderr.log",
                           .append = true,
                           .fileSizeLimit = opts_.fileSizeLimit,
                           .descriptorLimit = opts_.descriptorLimit,
                           .netns = opts_.netns});
  // A sanitized build loading a large manifest on a busy machine takes seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before each probe, so a service that exits early ends the wait at once instead of
    // after 30 s.
    if (!child_.running()) return false;
    Connection c(port_, host_);
    if (c.ok()) {
      c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
      if (auto r = c.read(false, 1000); r && r->status == 204) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

int Agent::wait(int timeoutMs) { return child_.wait(timeoutMs); }

// SIGKILL cannot be caught, so the service gets no chance to save or tidy up, as in a crash.
void Agent::kill9() { child_.stop(SIGKILL, 0); }

bool Agent::restart() {
  kill9();
  return start();
}

std::string Agent::stderrText() const { return readFile(dir_ + "/stderr.log"); }
std::string Agent::stdoutText() const { return readFile(dir_ + "/stdout.log"); }
std::string Agent::manifestFile() const { return readFile(manifestPath_); }

std::string Agent::sanitizerReport() const {
  // The log is opened for appending, so reports from runs before a restart are found too.
  std::string log = stderrText();
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                           "WARNING: ThreadSanitizer", "runtime error:"}) {
    size_t at = log.find(mark);
    if (at != std::string::npos) return log.substr(at, 4000);
  }
  return "";
}

Response Agent::get(const std::string& target, const std::vector<std::string>& headers) {
  return request(host_, port_, "GET", target, "", headers);
}

Response Agent::post(const std::string& target, const std::string& body,
                     const std::vector<std::string>& headers) {
  return request(host_, port_, "POST", target, body, headers);
}

}  // namespace itest
