// A flood of slow and idle connections against a running service on loopback, with its
// resident memory sampled: SLOW connections each send HEADER_BYTES of a request header that
// never ends, IDLE connections each ask once and then wait; all are held HOLD seconds (or
// until the service closes them), then closed, and memory read again 3 s later.
//
//   bench-flood PORT PID SLOW IDLE HEADER_BYTES HOLD
//
// Prints: resident KiB before, at the peak and after; connections the service closed itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

long residentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s PORT PID SLOW IDLE HEADER_BYTES HOLD\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]), pid = std::atoi(argv[2]);
  const int slow = std::atoi(argv[3]), idle = std::atoi(argv[4]);
  const size_t headerBytes = std::strtoul(argv[5], nullptr, 10);
  const int hold = std::atoi(argv[6]);
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);

  const long before = residentKiB(pid);
  std::vector<int> fds;
  for (int i = 0; i < idle; ++i) {
    int fd = dial(port);
    if (fd < 0) break;
    sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) > 0) (void)::recv(fd, buf, sizeof buf, 0);
    fds.push_back(fd);
  }
  const std::string header = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Padding: " +
                             std::string(headerBytes, 'p');
  for (int i = 0; i < slow; ++i) {
    int fd = dial(port);
    if (fd < 0) break;
    sendAll(fd, header);
    fds.push_back(fd);
  }

  long peak = residentKiB(pid);
  size_t closedByServer = 0;
  std::vector<bool> ended(fds.size());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(hold);
  while (std::chrono::steady_clock::now() < end && closedByServer < fds.size()) {
    peak = std::max(peak, residentKiB(pid));
    std::vector<pollfd> polls;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (ended[i]) continue;
      polls.push_back({fds[i], POLLIN, 0});
      which.push_back(i);
    }
    if (::poll(polls.data(), polls.size(), 200) <= 0) continue;
    for (size_t k = 0; k < polls.size(); ++k) {
      char buf[4096];
      if (polls[k].revents == 0 || ::recv(polls[k].fd, buf, sizeof buf, 0) > 0) continue;
      ended[which[k]] = true;
      ++closedByServer;
    }
  }
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("%ld %ld %ld %zu %zu\n", before, peak, residentKiB(pid), closedByServer,
              fds.size());
  return 0;
}
