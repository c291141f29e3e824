/*
 * Wraps IPv4 sockets for tests: picking ports, listening, dialling, sending and draining, mostly
 * on loopback. Other functions read the kernel's view from /proc, to learn whether a peer has read
 * its data or how many sockets a process holds. Apart from the port picker's lock files and random
 * generator, the functions share no state, and the descriptors that dial and listenLoopback return
 * belong to the caller.
 */
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>

namespace support {

namespace {

// Port and address are stored in network byte order. Port 0 makes bind choose a free port.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

// A port must pass two tests: its lock file can be locked, which keeps out other users of this
// function, and a trial bind works, which keeps out programs that know nothing of the locks.
int freeLoopbackPort() {
  // Ports are drawn below the kernel's ephemeral range, which outgoing connections take
  // theirs from, and claimed with a lock file per port that this process keeps open: tests
  // that run at once pick ports before their services bind them, and must not share one.
  static std::mutex m;
  // Seeded from process id and clock, so that test processes started together try different ports.
  // The generator is shared, hence the lock on m before it is used.
  static std::mt19937 draw(
      static_cast<unsigned>(::getpid()) ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::lock_guard<std::mutex> hold(m);
  int ephemeral = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> ephemeral;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("manifest-agent-test-ports-" + std::to_string(::getuid()));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The upper bound stays above the lower one whatever was read, as the distribution requires.
  // With 32768 the draw covers 10000 to 32767; at 11000 or less the loop below is skipped.
  std::uniform_int_distribution<int> pick(10000, std::max(10001, ephemeral - 1));
  for (int tries = 0; ephemeral > 11000 && tries < 1000; ++tries) {
    const int port = pick(draw);
    const std::string lock = (dir / std::to_string(port)).string();
    const int claim = ::open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (claim < 0) continue;
    // flock belongs to the open file, not to the process, so a second call in this same process
    // also fails on a port already claimed.
    if (::flock(claim, LOCK_EX | LOCK_NB) != 0) {
      ::close(claim);
      continue;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = loopback(port);
    // SO_REUSEADDR lets the trial pass over connections left in TIME_WAIT, while a listening
    // socket on the port still makes it fail.
    const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    if (free) return port;  // the claim stays open until the process ends
    ::close(claim);
  }
  // No range below the ephemeral one: a port the kernel hands out, free a moment ago.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int listenLoopback(int& port, int backlog) {
  port = 0;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  // Binding to port 0 leaves the choice to the kernel, so getsockname is needed to learn the port.
  // A failure at any step closes the socket and leaves port at 0.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// Makes a real connection and closes it at once, which the server sees as a client that sent
// nothing. It succeeds once the kernel completes the handshake, even before the server calls
// accept.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int dial(int port, bool blocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(port);
  // A non-blocking connect normally reports EINPROGRESS; the caller must then wait for the socket
  // to become writable before it knows the result.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int dial(const std::string& host, int port) {
  sockaddr_in a = loopback(port);
  // Takes numeric addresses only; a host name such as "localhost" fails here, before a socket is
  // made.
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a write
// to a closed connection into an error instead of a SIGPIPE that would end the test. On a
// non-blocking socket a full send buffer also gives false.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool peerHasRead(int fd) {
  sockaddr_in self{}, peer{};
  socklen_t n = sizeof self, m = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &n) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) != 0)
    return false;
  // The peer's socket: local address ours as seen from it, remote address ours.
  char local[32], remote[32];
  std::snprintf(local, sizeof local, "%08X:%04X", peer.sin_addr.s_addr, ntohs(peer.sin_port));
  std::snprintf(remote, sizeof remote, "%08X:%04X", self.sin_addr.s_addr, ntohs(self.sin_port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, state, queues;
    if (!(fields >> slot >> l >> r >> state >> queues) || l != local || r != remote) continue;
    // The field is tx_queue:rx_queue in hex; the part after the colon counts the bytes the peer
    // has not read yet.
    return queues.substr(queues.find(':') + 1) == "00000000";
  }
  return false;
}

Drained drain(int fd, int timeoutMs) {
  Drained d;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Short waits let the loop check the deadline again, so it overruns by about 50 ms at most.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      d.closed = true;
      break;
    }
    d.bytes.append(buf, static_cast<size_t>(n));
  }
  return d;
}

// Counts the links in /proc/<pid>/fd that point to "socket:[inode]". Duplicated descriptors count
// separately, one closed during the walk is skipped, and a directory that cannot be opened gives
// 0.
size_t openSockets(int pid) {
  namespace fs = std::filesystem;
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code linkError;
    if (fs::read_symlink(it->path(), linkError).string().starts_with("socket:")) ++n;
  }
  return n;
}

// A soft limit that is already high enough is left as it is, so the call never lowers it.
bool allowDescriptors(unsigned long n) {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
  if (l.rlim_cur >= n) return true;
  if (l.rlim_max < n) l.rlim_max = n;  // works as root, which CI is
  l.rlim_cur = n;
  return ::setrlimit(RLIMIT_NOFILE, &l) == 0;
}

}  // namespace support
