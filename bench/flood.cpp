// A flood of slow and idle connections against a running service on loopback, with its
// resident memory sampled: SLOW connections each send HEADER_BYTES of a request header that
// never ends, IDLE connections each ask once and then wait; all are held HOLD seconds (or
// until the service closes them), then closed, and memory read again 3 s later.
//
//   bench-flood PORT PID SLOW IDLE HEADER_BYTES HOLD
//
// Prints: resident KiB before, at the peak and after; connections the service closed itself.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net.h"
#include "process.h"

using support::dial;
using support::residentKiB;
using support::sendAll;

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
  const std::string header =
      "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(headerBytes, 'p');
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
  std::printf("%ld %ld %ld %zu %zu\n", before, peak, residentKiB(pid), closedByServer, fds.size());
  return 0;
}
