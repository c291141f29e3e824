// Runs the real service binary on a loopback port with its own temporary directory, and
// speaks raw HTTP/1.1 to it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net.h"
#include "process.h"
#include "raw_client.h"

namespace itest {

// The raw client of tests/support, under the names the integration tests use.
using Response = support::RawResponse;
using Connection = support::RawClient;

// A request on a fresh connection. headers are full lines without CRLF.
Response request(int port, const std::string& method, const std::string& target,
                 const std::string& body = "", const std::vector<std::string>& headers = {});
// The same to a server at host (an IPv4 address).
Response request(const std::string& host, int port, const std::string& method,
                 const std::string& target, const std::string& body = "",
                 const std::vector<std::string>& headers = {});

class Agent {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // besides HTTP_PUBLIC and MANIFEST_PATH
    std::string manifest;                    // initial file content, when set
    bool writeManifest = false;
    std::string manifestPath;  // overrides the temp-dir path, when set
    std::string listen;        // overrides HTTP_PUBLIC, when set
    // When above zero, the service's soft RLIMIT_FSIZE in bytes, with SIGXFSZ ignored, so
    // that a write past it fails with EFBIG as on a full disk.
    long long fileSizeLimit = 0;
    // When above zero, the service's soft and hard RLIMIT_NOFILE.
    unsigned long descriptorLimit = 0;
    // When set: the network namespace it runs in, and its IPv4 address there, on which it
    // listens and is asked (127.0.0.1 by default).
    std::string netns, host;
  };
  Agent();
  explicit Agent(Options opts);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts the binary and waits until /healthz answers (at most 30 s). False when it exited
  // or never answered.
  bool start();
  // Waits for the process to end (bounded) and gives its exit status; -1 when still running.
  int wait(int timeoutMs = 10000);
  void kill9();
  // Restart on the same directory and port.
  bool restart();

  int port() const { return port_; }
  const std::string& host() const { return host_; }
  // The running process, -1 when none.
  int pid() const { return child_.pid(); }
  const std::string& dir() const { return dir_; }
  const std::string& manifestPath() const { return manifestPath_; }
  std::string stderrText() const;
  std::string stdoutText() const;
  std::string manifestFile() const;
  // The first sanitizer report in the service's standard error, "" when there is none.
  std::string sanitizerReport() const;

  Response get(const std::string& target, const std::vector<std::string>& headers = {});
  Response post(const std::string& target, const std::string& body,
                const std::vector<std::string>& headers = {});

 private:
  Options opts_;
  support::TempDir tmp_{"agent-test"};
  std::string dir_ = tmp_.path();
  std::string manifestPath_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  support::Child child_;
};

// The text of a manifest file with `releases` releases spread over `products` products
// "bench-0", "bench-1", ... (about 1.5 KB of file per release).
std::string largeManifest(long releases, long products = 1);

// release.version of a latest-release answer, as a number; -1 when the body has none.
int answeredVersion(const std::string& body);

// Raw sockets, processes and files: tests/support.
using support::allowDescriptors;
using support::dial;
using support::drain;
using support::Drained;
using support::openSockets;
using support::readFile;
using support::residentKiB;
using support::sendAll;
using support::writeFile;

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

}  // namespace itest
