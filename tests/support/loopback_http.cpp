#include "loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>

#include "net.h"

namespace support {
namespace {

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

HttpStream::HttpStream(unsigned short port, std::string_view method, std::string_view path,
                       std::string_view body, const std::vector<std::string>& headers) {
  fd_ = dial(port);
  if (fd_ < 0) return;
  std::string request = std::string(method) + " " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\n";
  for (const auto& h : headers) request += h + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  if (!sendAll(fd_, request)) {
    ::close(fd_);
    fd_ = -1;
  }
}

HttpStream::~HttpStream() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpStream::fill(long long deadlineMs) {
  while (true) {
    long long left = deadlineMs - nowMs();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, int(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(chunk, size_t(n));
    return true;
  }
}

bool HttpStream::readHead(int timeoutMs) {
  if (fd_ < 0) return false;
  long long deadline = nowMs() + timeoutMs;
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return false;
  }
  std::string_view head(buffer_.data(), end);
  if (!head.starts_with("HTTP/1.") || head.size() < 12) return false;
  std::from_chars(head.data() + 9, head.data() + 12, status_);
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    head.remove_prefix(at + 2);
    at = head.find("\r\n");
    std::string_view line = head.substr(0, at);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos)
      chunked_ = true;
    if (name == "content-length") {
      size_t n = 0;
      std::from_chars(value.data(), value.data() + value.size(), n);
      remaining_ = n;
    }
  }
  buffer_.erase(0, end + 4);
  if (chunked_) remaining_.reset();
  if (!chunked_ && remaining_ == 0) ended_ = true;
  if (status_ < 200 || status_ == 204 || status_ == 304) ended_ = true;
  return true;
}

void HttpStream::takeBody(std::string& out) {
  if (!chunked_) {
    size_t n = remaining_ ? std::min(*remaining_, buffer_.size()) : buffer_.size();
    out.append(buffer_, 0, n);
    buffer_.erase(0, n);
    if (remaining_) {
      *remaining_ -= n;
      if (*remaining_ == 0) ended_ = true;
    }
    return;
  }
  while (!ended_) {
    if (inChunk_) {
      size_t n = std::min(*remaining_, buffer_.size());
      out.append(buffer_, 0, n);
      buffer_.erase(0, n);
      *remaining_ -= n;
      if (*remaining_ > 0) return;
      inChunk_ = false;
      continue;
    }
    // Between chunks: the line feed ending the last one, then the next size line.
    size_t line = buffer_.find("\r\n");
    if (line == std::string::npos) return;
    if (line == 0) {
      buffer_.erase(0, 2);
      continue;
    }
    size_t size = 0;
    auto [ptr, ec] = std::from_chars(buffer_.data(), buffer_.data() + line, size, 16);
    if (ec != std::errc()) {
      ended_ = true;  // framing broken: nothing more is readable
      return;
    }
    buffer_.erase(0, line + 2);
    if (size == 0) {
      ended_ = true;  // trailers, if any, are not read
      return;
    }
    remaining_ = size;
    inChunk_ = true;
  }
}

std::string HttpStream::readBody(int timeoutMs) {
  std::string out;
  long long deadline = nowMs() + timeoutMs;
  takeBody(out);
  while (out.empty() && !ended_) {
    if (!fill(deadline)) {
      // A close ends a body of no stated length; any other body it cuts.
      if (closed_) {
        ended_ = true;
        cut_ = chunked_ || remaining_.has_value();
      }
      break;
    }
    takeBody(out);
  }
  return out;
}

std::optional<HttpAnswer> httpRequest(unsigned short port, std::string_view method,
                                      std::string_view path, std::string_view body, int timeoutMs) {
  long long deadline = nowMs() + timeoutMs;
  HttpStream stream(port, method, path, body);
  if (!stream.readHead(timeoutMs)) return std::nullopt;
  HttpAnswer answer{stream.status(), ""};
  while (!stream.ended()) {
    long long left = deadline - nowMs();
    if (left <= 0) return std::nullopt;
    std::string part = stream.readBody(int(left));
    if (part.empty() && !stream.ended()) return std::nullopt;
    answer.body += part;
  }
  if (stream.cut()) return std::nullopt;
  return answer;
}

}  // namespace support
