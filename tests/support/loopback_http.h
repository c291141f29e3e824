// A small HTTP/1.1 client for tests that talk to a server on 127.0.0.1: one request per
// connection, answers with a Content-Length, chunked (trailers skipped) or ended by the close,
// and long-lived streamed answers read piece by piece. Every wait is bounded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "response_reader.h"

namespace support {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One request on a fresh connection; none when the connection failed or the whole answer did
// not arrive within timeoutMs.
std::optional<HttpAnswer> httpRequest(unsigned short port, std::string_view method,
                                      std::string_view path, std::string_view body = "",
                                      int timeoutMs = 5000, const std::string& host = "127.0.0.1");

// A request whose answer is read as it arrives (a watch stream).
class HttpStream {
 public:
  // headers: further lines of the request's head, each "Name: value"; host: the server's
  // IPv4 address.
  HttpStream(unsigned short port, std::string_view method, std::string_view path,
             std::string_view body, const std::vector<std::string>& headers = {},
             const std::string& host = "127.0.0.1");
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  // Whether the connection was made and the request sent.
  bool ok() const { return fd_ >= 0; }
  // Waits up to timeoutMs for the status line and headers; false when they did not come.
  bool readHead(int timeoutMs);
  int status() const { return status_; }
  // The body bytes that arrive within timeoutMs, chunk framing removed: returns as soon as
  // some arrived; "" when none did or the body has ended.
  std::string readBody(int timeoutMs);
  // The body is whole: its last chunk, its length, or the peer's close was seen.
  bool ended() const { return reader_.ended(); }
  // The peer closed before the body was whole.
  bool cut() const { return cut_; }

 private:
  // Waits for more bytes until the deadline (milliseconds on the steady clock); false on
  // close, error or time-out.
  bool fill(long long deadlineMs);

  int fd_ = -1;
  std::string buffer_;
  ResponseReader reader_;
  int status_ = 0;
  bool closed_ = false;
  bool cut_ = false;
};

}  // namespace support
