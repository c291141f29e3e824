// HTTP/1.1 answers read from bytes as they arrive: the head, then the body framed by
// Content-Length, by the chunked transfer coding (trailers skipped) or by the close. The one
// reader of the raw client and of the loopback client.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace support {

struct RawResponse {
  int status = 0;
  std::string reason;
  // Header names in lower case; every value kept, in order.
  std::multimap<std::string, std::string> headers;
  std::string body;

  // The first value of a header (name in any case), "" when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

class ResponseReader {
 public:
  enum class Head { Incomplete, Malformed, Read };
  // Reads the head at the start of buffer once it is whole, and erases it there. The answer
  // to a HEAD request (headRequest) and 1xx, 204 and 304 answers have no body.
  Head readHead(std::string& buffer, bool headRequest = false);
  // Moves the body bytes that buffer holds whole to out; nothing once the body has ended.
  void takeBody(std::string& buffer, std::string& out);
  // The peer closed: this ends a body of no stated length; true when it cut a framed one.
  bool closed();

  // The head read (its body stays empty: takeBody gives the body).
  const RawResponse& response() const { return response_; }
  // The body is whole.
  bool ended() const { return ended_; }
  // The body's length is stated (Content-Length or chunked), not ended by the close.
  bool framed() const { return chunked_ || remaining_.has_value(); }

 private:
  RawResponse response_;
  bool chunked_ = false;
  std::optional<size_t> remaining_;  // bytes left of a Content-Length body or of this chunk
  bool inChunk_ = false;
  bool ended_ = false;
};

}  // namespace support
