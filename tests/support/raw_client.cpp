#include "raw_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>

#include "net.h"

namespace support {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string RawResponse::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? "" : it->second;
}

bool RawResponse::has(std::string_view name) const { return headers.contains(lower(name)); }

RawClient::RawClient(int port) : fd_(dial(port)) {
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
  for (;;) {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(left())) return std::nullopt;
    }
    RawResponse r;
    std::string_view block(buffer_.data(), end);
    size_t lineEnd = block.find("\r\n");
    std::string_view statusLine = block.substr(0, lineEnd);
    if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12) return std::nullopt;
    std::from_chars(statusLine.data() + 9, statusLine.data() + 12, r.status);
    if (statusLine.size() > 13) r.reason = statusLine.substr(13);
    while (lineEnd != std::string_view::npos) {
      block.remove_prefix(lineEnd + 2);
      lineEnd = block.find("\r\n");
      std::string_view line = block.substr(0, lineEnd);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace(lower(line.substr(0, colon)), std::string(value));
    }
    buffer_.erase(0, end + 4);
    if (r.status == 100) continue;
    if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
    if (r.has("content-length")) {
      const size_t n = std::stoul(r.header("content-length"));
      while (buffer_.size() < n) {
        if (!fill(left())) return std::nullopt;
      }
      r.body = buffer_.substr(0, n);
      buffer_.erase(0, n);
    } else {
      while (fill(left())) {
      }
      r.body = std::move(buffer_);
      buffer_.clear();
    }
    return r;
  }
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
