// A tiny HTTP/1.1 client over a raw loopback socket, for tests that must control every byte
// sent and see every byte received. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http_test {

inline constexpr int kWaitMs = 5000;  // bound of every single wait

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, or nullopt.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (iequals(n, name)) return v;
    }
    return std::nullopt;
  }
};

class RawClient {
 public:
  explicit RawClient(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends all of bytes; false when the connection failed first.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads exactly n bytes; fewer when the peer closed or a wait ran out.
  std::string readExactly(size_t n) {
    while (buffer_.size() < n && fill()) {
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, out.size());
    return out;
  }

  // Reads one answer. A HEAD answer (head) and 1xx, 204 and 304 answers have no body; others
  // have Content-Length bytes, or everything up to the close when they state no length.
  std::optional<RawResponse> read(bool head = false) {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawResponse r;
    std::string_view block(buffer_.data(), end);
    size_t lineEnd = block.find("\r\n");
    std::string_view statusLine = block.substr(0, lineEnd);
    if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12) return std::nullopt;
    std::from_chars(statusLine.data() + 9, statusLine.data() + 12, r.status);
    while (lineEnd != std::string_view::npos) {
      block.remove_prefix(lineEnd + 2);
      lineEnd = block.find("\r\n");
      std::string_view line = block.substr(0, lineEnd);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    buffer_.erase(0, end + 4);
    if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
    if (auto length = r.header("Content-Length")) {
      size_t n = std::stoul(*length);
      r.body = readExactly(n);
      if (r.body.size() != n) return std::nullopt;
    } else {
      while (fill()) {
      }
      r.body = std::move(buffer_);
      buffer_.clear();
    }
    return r;
  }

  // Whether the peer ends its side in order (a FIN, not a reset) without sending anything
  // more. A server that closes with unread input makes the kernel send a reset instead.
  bool endedInOrder() {
    if (!buffer_.empty()) return false;
    char c;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) <= 0) return false;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

  // Acts as a client still sending its request after the answer: sends some more bytes, ends
  // its own side and waits (bounded) for the connection to end. True when it ended without a
  // reset, which is what a server that reads and drops late input gives.
  bool endsWithoutResetAfterMoreInput() {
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

  // Whatever arrived and was not consumed yet.
  const std::string& pending() const { return buffer_; }
  void appendReceived(std::string_view bytes) { buffer_.append(bytes); }

 private:
  // Receives more bytes; false on close, error or a wait that ran out.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) <= 0) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace http_test
