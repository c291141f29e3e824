// Runs the real service binary on a loopback port with its own temporary directory, and
// speaks raw HTTP/1.1 to it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace itest {

struct Response {
  int status = 0;
  std::string reason;
  // Header names in lower case; every value kept in order.
  std::multimap<std::string, std::string> headers;
  std::string body;

  // The first value of a header (name in any case), "" when absent.
  std::string header(const std::string& name) const;
  bool has(const std::string& name) const;
};

// A keep-alive connection to 127.0.0.1:port.
class Connection {
 public:
  explicit Connection(int port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }
  void send(const std::string& bytes);
  // Reads one answer; headOnly for answers to HEAD. None when the connection closed first
  // or nothing arrived within timeoutMs.
  std::optional<Response> read(bool headOnly = false, int timeoutMs = 10000);
  // True when the server has closed the connection (reads end of stream within timeoutMs).
  bool closedByPeer(int timeoutMs = 3000);
  int fd() const { return fd_; }

 private:
  bool fill(int timeoutMs);
  int fd_ = -1;
  std::string buf_;
};

// A request on a fresh connection. headers are full lines without CRLF.
Response request(int port, const std::string& method, const std::string& target,
                 const std::string& body = "", const std::vector<std::string>& headers = {});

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
  };
  Agent();
  explicit Agent(Options opts);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts the binary and waits until /healthz answers (bounded). False when it exited or
  // never answered.
  bool start();
  // Waits for the process to end (bounded) and gives its exit status; -1 when still running.
  int wait(int timeoutMs = 10000);
  void kill9();
  // Restart on the same directory and port.
  bool restart();

  int port() const { return port_; }
  // The running process, -1 when none.
  int pid() const { return pid_; }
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
  std::string dir_;
  std::string manifestPath_;
  int port_ = 0;
  int pid_ = -1;
  int status_ = -1;
};

// The text of a manifest file with `releases` releases spread over `products` products
// "bench-0", "bench-1", ... (about 1.5 KB of file per release).
std::string largeManifest(long releases, long products = 1);

// release.version of a latest-release answer, as a number; -1 when the body has none.
int answeredVersion(const std::string& body);

// VmRSS of a process in KiB; -1 when it cannot be read.
long residentKiB(int pid);

// --- raw sockets, for clients that misbehave --------------------------------------------

// A socket connected (or, when not blocking, connecting) to 127.0.0.1:port; -1 on failure.
int dial(int port, bool blocking = true);
bool sendAll(int fd, std::string_view bytes);

struct Drained {
  std::string bytes;
  bool closed = false;  // end of stream or reset within the time
};
// Reads until the peer closes or timeoutMs pass.
Drained drain(int fd, int timeoutMs = 5000);

// The sockets a process holds (a listening one included).
size_t openSockets(int pid);

// Lets this process (and the service it starts, which inherits the limit) hold n
// descriptors, raising the hard limit too when it must (which root may).
bool allowDescriptors(unsigned long n);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace itest
