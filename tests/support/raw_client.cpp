#include "raw_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "net.h"

namespace support {

RawClient::RawClient(int port, const std::string& host) : fd_(dial(host, port)) {
  if (fd_ < 0) return;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) { return sendAll(fd_, bytes); }

void RawClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

bool RawClient::fill(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::string RawClient::readExactly(size_t n) {
  while (buffer_.size() < n && fill()) {
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, out.size());
  return out;
}

std::optional<RawResponse> RawClient::read(bool head, int timeoutMs) {
  if (fd_ < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto left = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, ms.count()));
  };
  ResponseReader reader;
  for (;;) {
    ResponseReader::Head got;
    while ((got = reader.readHead(buffer_, head)) == ResponseReader::Head::Incomplete) {
      if (!fill(left())) return std::nullopt;
    }
    if (got == ResponseReader::Head::Malformed) return std::nullopt;
    if (reader.response().status != 100) break;
  }
  RawResponse r = reader.response();
  reader.takeBody(buffer_, r.body);
  while (!reader.ended()) {
    // An answer of no stated length ends with the close, or with the time.
    if (!fill(left())) {
      if (reader.closed()) return std::nullopt;
      break;
    }
    reader.takeBody(buffer_, r.body);
  }
  return r;
}

bool RawClient::closedByPeer(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char tmp[4096];
    if (::recv(fd_, tmp, sizeof tmp, 0) <= 0) return true;
  }
  return false;
}

bool RawClient::endedInOrder() {
  if (!buffer_.empty()) return false;
  char c;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, kWaitMs) <= 0) return false;
  return ::recv(fd_, &c, 1, 0) == 0;
}

bool RawClient::endsWithoutResetAfterMoreInput() {
  const std::string more(64 * 1024, 'm');
  if (!send(more)) return false;
  shutdownWrite();
  for (int waited = 0; waited < kWaitMs; waited += 10) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    if (info.tcpi_state == TCP_CLOSE) {
      int error = 0;
      len = sizeof error;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len);
      return error == 0;
    }
    ::poll(nullptr, 0, 10);
  }
  return false;
}

}  // namespace support
