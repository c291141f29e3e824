/*
 * Relays TCP bytes between clients and an upstream server on one background thread, keeping the
 * answers in a queue per connection so that they can be held, delayed or cut. The control methods
 * only set fields under mu_; the thread reads them once per turn of its loop, so they act on
 * connections it alone touches. A cut goes further and waits until the thread has reported it done
 * by setting cuts_ back to zero.
 */
#include "fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "net.h"

namespace support {

using Clock = std::chrono::steady_clock;

namespace {

// What one recv from upstream gave. due is fixed on arrival, so a later change of delay does not
// move pieces already queued.
struct Piece {
  Clock::time_point due;
  std::string bytes;
};

struct Pipe {
  int down = -1;  // the client's side
  int up = -1;    // the server's side
  std::deque<Piece> answers;
  bool upEnded = false;
};

// Linger on with a time of zero makes close send RST and throw away unsent data, in place of the
// usual FIN.
void closeReset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

}  // namespace

FaultProxy::FaultProxy(int upstreamPort) : upstream_(upstreamPort) {
  fd_ = listenLoopback(port_, 64);
  if (fd_ < 0) return;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

FaultProxy::~FaultProxy() {
  // Assigning an empty jthread requests stop and joins, so the listening socket is closed only
  // once the loop has stopped polling it.
  thread_ = {};
  if (fd_ >= 0) ::close(fd_);
}

void FaultProxy::pass() {
  std::lock_guard lock(mu_);
  holding_ = false;
  delay_ = {};
}
void FaultProxy::hold() {
  std::lock_guard lock(mu_);
  holding_ = true;
}
void FaultProxy::delay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  delay_ = d;
}
void FaultProxy::drop() { cut(false); }
void FaultProxy::reset() { cut(true); }

// Waits (bounded) until the proxy's thread has cut every connection.
void FaultProxy::cut(bool rst) {
  {
    std::lock_guard lock(mu_);
    holding_ = false;
    delay_ = {};
    // 2 for a drop, 3 for a reset: non-zero either way, with the low bit telling run() which close
    // to use.
    cuts_ = 2 + (rst ? 1 : 0);
  }
  // The bound also ends the wait when no thread runs because listening failed.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(mu_);
      if (cuts_ == 0) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void FaultProxy::run(const std::stop_token& stop) {
  std::vector<Pipe> pipes;
  auto closePipe = [](Pipe& p, bool rst) {
    if (rst)
      closeReset(p.down);
    else
      ::close(p.down);
    ::close(p.up);
    p.down = p.up = -1;
  };
  char buf[65536];
  while (!stop.stop_requested()) {
    bool holding;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu_);
      // Done under the lock, so a caller that sees cuts_ at zero knows the old connections are
      // closed.
      if (cuts_ != 0) {
        for (auto& p : pipes) closePipe(p, (cuts_ & 1) != 0);
        pipes.clear();
        cuts_ = 0;
      }
      holding = holding_;
      delay = delay_;
    }
    // Answers that are due, unless held.
    const auto now = Clock::now();
    for (auto& p : pipes) {
      while (!holding && !p.answers.empty() && p.answers.front().due <= now) {
        sendAll(p.down, p.answers.front().bytes);
        p.answers.pop_front();
      }
      // The client sees the server's close only after the queued answers went out, so a held
      // answer also holds back the close.
      if (p.upEnded && p.answers.empty()) closePipe(p, false);
    }
    // Closed pipes go before polls is built, since pipe i must match entries 1 + 2i and 2 + 2i.
    std::erase_if(pipes, [](const Pipe& p) { return p.down < 0; });

    std::vector<pollfd> polls{{fd_, POLLIN, 0}};
    for (const auto& p : pipes) {
      polls.push_back({p.down, POLLIN, 0});
      // poll skips a negative descriptor; an ended upstream would otherwise stay readable and make
      // every poll return at once.
      polls.push_back({p.upEnded ? -1 : p.up, POLLIN, 0});
    }
    // The 5 ms limit lets the loop notice a stop, a cut or a due answer while the sockets are
    // quiet.
    if (::poll(polls.data(), polls.size(), 5) <= 0) continue;
    for (size_t i = 0; i < pipes.size(); ++i) {
      Pipe& p = pipes[i];
      if (polls[1 + 2 * i].revents != 0) {
        ssize_t n = ::recv(p.down, buf, sizeof buf, 0);
        if (n <= 0) {
          closePipe(p, false);
          // Both descriptors are gone now, so the upstream half of this pipe must not be read.
          continue;
        }
        sendAll(p.up, std::string_view(buf, static_cast<size_t>(n)));
      }
      if (polls[2 + 2 * i].revents != 0) {
        ssize_t n = ::recv(p.up, buf, sizeof buf, 0);
        if (n <= 0)
          p.upEnded = true;
        else
          p.answers.push_back({Clock::now() + delay, std::string(buf, static_cast<size_t>(n))});
      }
    }
    std::erase_if(pipes, [](const Pipe& p) { return p.down < 0; });
    if (polls[0].revents != 0) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      int u = dial(upstream_);
      if (u < 0) {
        ::close(c);
        continue;
      }
      pipes.push_back({c, u, {}, false});
    }
  }
  for (auto& p : pipes) closePipe(p, false);
}

}  // namespace support
