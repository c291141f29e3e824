/*
 * Sends one HTTP/1.1 request as the stream is constructed, then feeds received bytes through
 * buffer_ to a ResponseReader that parses head and body. Call readHead before readBody; both wait
 * through fill, which is handed an absolute deadline. httpRequest drives a stream to its end and
 * gives an answer only when the whole of it came.
 */
#include "loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "net.h"

namespace support {
namespace {

// On the steady clock, so a change of the wall clock cannot stretch or shorten a deadline.
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

HttpStream::HttpStream(unsigned short port, std::string_view method, std::string_view path,
                       std::string_view body, const std::vector<std::string>& headers,
                       const std::string& host) {
  fd_ = dial(host, port);
  if (fd_ < 0) return;
  std::string request = std::string(method) + " " + std::string(path) +
                        " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\n";
  for (const auto& h : headers) request += h + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  if (!sendAll(fd_, request)) {
    ::close(fd_);
    // Marks the stream as failed: ok() turns false, and readHead and the destructor leave the
    // descriptor alone.
    fd_ = -1;
  }
}

HttpStream::~HttpStream() {
  if (fd_ >= 0) ::close(fd_);
}

// Makes at most one successful recv per call. closed_ is set on end of stream or error but not on
// a time-out, which lets readBody tell a cut answer from a slow one.
bool HttpStream::fill(long long deadlineMs) {
  while (true) {
    long long left = deadlineMs - nowMs();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, int(left));
    // An interrupted wait starts over with the time left worked out afresh, so signals do not
    // extend it.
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
  ResponseReader::Head got;
  // Each turn parses what has gathered so far, so a head split over several packets is completed
  // piece by piece.
  while ((got = reader_.readHead(buffer_)) == ResponseReader::Head::Incomplete) {
    if (!fill(deadline)) return false;
  }
  if (got == ResponseReader::Head::Malformed) return false;
  status_ = reader_.response().status;
  return true;
}

std::string HttpStream::readBody(int timeoutMs) {
  std::string out;
  long long deadline = nowMs() + timeoutMs;
  // Body bytes may have come along with the head, so the buffer is tried before waiting on the
  // socket.
  reader_.takeBody(buffer_, out);
  while (out.empty() && !reader_.ended()) {
    if (!fill(deadline)) {
      // A close ends a body of no stated length; any other body it cuts.
      if (closed_) cut_ = reader_.closed();
      break;
    }
    reader_.takeBody(buffer_, out);
  }
  return out;
}

// One deadline covers head and body: with timeoutMs 5000 and a head that took 1200 ms, the first
// body read may wait about 3800 ms.
std::optional<HttpAnswer> httpRequest(unsigned short port, std::string_view method,
                                      std::string_view path, std::string_view body, int timeoutMs,
                                      const std::string& host) {
  long long deadline = nowMs() + timeoutMs;
  HttpStream stream(port, method, path, body, {}, host);
  if (!stream.readHead(timeoutMs)) return std::nullopt;
  HttpAnswer answer{stream.status(), ""};
  while (!stream.ended()) {
    long long left = deadline - nowMs();
    if (left <= 0) return std::nullopt;
    std::string part = stream.readBody(int(left));
    // An empty part before the end means that time ran out or the connection closed early.
    if (part.empty() && !stream.ended()) return std::nullopt;
    answer.body += part;
  }
  if (stream.cut()) return std::nullopt;
  return answer;
}

}  // namespace support
