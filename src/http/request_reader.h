// Reads HTTP/1.1 requests out of a connection's incoming bytes: buffering, the parser with
// the header and body limits, the 100-continue go-ahead and pipelining. No sockets and no
// clock: the connection reads into room(), commits what arrived and asks next() what to do.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.h"

namespace http::detail {

// The request line and header fields, up to and with the blank line that ends them.
inline constexpr uint32_t kHeaderLimit = 64 * 1024;
// A chunk-size line with its extensions, or the last chunk's line with the trailer section,
// each counted from the end of the chunk data before it (its line end included).
inline constexpr uint32_t kChunkFramingLimit = 64 * 1024;
inline constexpr size_t kHeaderReadRoom = 1024;     // least free room for a read of header bytes
inline constexpr size_t kBodyReadRoom = 16 * 1024;  // the same while reading a body

// Bytes read and not yet parsed, kept contiguous because the parser wants a whole header in
// one piece.
class ReadBuffer {
 public:
  std::string_view data() const { return {buf_.get() + begin_, end_ - begin_}; }
  size_t size() const { return end_ - begin_; }
  size_t capacity() const { return cap_; }
  void consume(size_t n);
  void clear() { begin_ = end_ = 0; }
  // Makes room for at least n more bytes after the data, growing to no more than
  // max(maxCapacity, size() + n).
  void reserve(size_t n, size_t maxCapacity);
  std::span<char> tail() { return {buf_.get() + end_, cap_ - end_}; }
  void commit(size_t n) { end_ += n; }
  // Gives back a buffer that grew past max, while it holds nothing.
  void trim(size_t max);

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, begin_ = 0, end_ = 0;
};

// One request's parts, copied out of the read buffer as the parser walks it (the buffer
// moves while a body is read). Its storage is reused by the connection's next request.
struct RequestData {
  struct Span {
    uint32_t offset = 0, size = 0;
  };
  std::string text;  // method, target, then header names and values
  Span method, target;
  std::vector<std::pair<Span, Span>> fields;
  std::string body;
  std::optional<uint64_t> contentLength;
  int version = 11;
  bool headerDone = false;
  bool truncated = false;  // the body went past kBodyLimit; reading stopped there
  bool expectContinue = false;
  bool sawTransferEncoding = false;
  bool sawChunk = false;   // a chunk with data has begun
  uint64_t chunkLeft = 0;  // bytes of the current chunk's data still to come

  void reset();
  Span keep(std::string_view s);
  std::string_view view(Span s) const { return {text.data() + s.offset, s.size}; }
};

// Splits a request-target into its still-encoded path and its query. An absolute-form target
// ("http://host/p?q") gives the path after the authority.
void splitTarget(std::string_view target, std::string_view& path, std::string_view& query);

// Beast's parser with our own storage: no per-field allocation, trailers dropped, and our
// body limit, which truncates instead of failing.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(RequestData& d);

 private:
  using BeastView = boost::beast::string_view;
  using ErrorCode = boost::system::error_code;
  void on_request_impl(boost::beast::http::verb, BeastView method, BeastView target, int version,
                       ErrorCode&) override;
  void on_response_impl(int, BeastView, int, ErrorCode& ec) override;
  void on_field_impl(boost::beast::http::field f, BeastView name, BeastView value,
                     ErrorCode& ec) override;
  void on_header_impl(ErrorCode& ec) override;
  void on_body_init_impl(const boost::optional<uint64_t>& length, ErrorCode&) override;
  size_t on_body_impl(BeastView s, ErrorCode& ec) override;
  void on_chunk_header_impl(uint64_t size, BeastView, ErrorCode& ec) override;
  size_t on_chunk_body_impl(uint64_t remain, BeastView s, ErrorCode& ec) override;
  void on_finish_impl(ErrorCode&) override {}
  size_t take(std::string_view s, bool more, ErrorCode& ec);
  void stop(ErrorCode& ec);

  RequestData& d_;
};

class RequestReader {
 public:
  enum class Step {
    NeedMore,      // read into room() and commit
    SendContinue,  // write "100 Continue", then call next() again
    Request,       // request() is complete: answer it, then beginNext()
    Malformed,     // answer malformedStatus() and close
  };
  // Where the current request stands, for the connection's deadlines.
  enum class Phase {
    Idle,    // nothing of it has arrived yet
    Header,  // some of its request line or header has arrived
    Body,    // its header is complete, its body is being read
  };

  RequestReader() { beginNext(); }
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Free room for the next read, at least a little; the buffer grows with what is sent.
  std::span<char> room();
  void commit(size_t n) { in_.commit(n); }

  // Parses buffered bytes until the parser wants more input or a request is complete.
  Step next();

  Phase phase() const;
  const RequestData& request() const { return data_; }
  // 431 for an oversized header, else 400; valid after Step::Malformed.
  int malformedStatus() const { return malformed_; }
  // Whether the client lets the connection stay open after this request's answer.
  bool keepAlive() const;
  // The handler's view of the complete request; valid until beginNext().
  void fill(Request& req) const;
  // Starts on the next request (a pipelined one may already be buffered).
  void beginNext();
  // Bytes received and not yet parsed.
  size_t buffered() const { return in_.size(); }
  // Drops buffered bytes: the connection no longer parses what it reads.
  void discardBuffered() { in_.clear(); }
  // Gives back storage that grew past what an idle connection keeps.
  void trim(size_t keptRead, size_t keptText);
  // Bytes of storage held now (buffers' capacities), for the stated bound on a connection.
  size_t heldBytes() const;

 private:
  ReadBuffer in_;
  RequestData data_;
  std::optional<RequestParser> parser_;
  size_t headerUsed_ = 0;  // bytes of the current header the parser has taken
  bool continueChecked_ = false;
  int malformed_ = 400;
};

}  // namespace http::detail
