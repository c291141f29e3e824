#include "http/request_reader.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <cstring>

#include "http/ascii.h"

namespace http::detail {
namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

constexpr size_t kInitialReadBuffer = 4 * 1024;  // holds a typical request, or several
constexpr size_t kBodyReserve = 64 * 1024;       // most reserved up front for a declared length
// The read buffer's growth stops here: a header never needs more, and body bytes leave the
// buffer as they are parsed.
constexpr size_t kMaxHeaderBuffer = kHeaderLimit + kHeaderReadRoom;
constexpr size_t kMaxBodyBuffer = 64 * 1024;

// The length of the part of a chunked body that starts the bytes, when they hold all of it:
// the line end of the chunk before (when one was), then a chunk's size line, or the last
// chunk's line and the trailer; 0 while it has not ended. The parser is shown exactly that
// much, since a quoted extension value that is never closed would have it scan on, past the
// line, into whatever bytes came after.
size_t chunkFraming(std::string_view b, bool afterChunk) {
  size_t at = 0;
  if (afterChunk) {
    if (b.size() < 2) return 0;
    if (b.substr(0, 2) != "\r\n") return b.size();  // malformed: the parser says so at once
    at = 2;
  }
  const size_t lineEnd = b.find("\r\n", at);
  if (lineEnd == std::string_view::npos) return 0;
  size_t digits = at;
  while (digits < lineEnd && b[digits] == '0') ++digits;
  const bool last =
      digits > at && (digits == lineEnd || !std::isxdigit(static_cast<unsigned char>(b[digits])));
  if (!last) return lineEnd + 2;
  const size_t end = b.find("\r\n\r\n", lineEnd);
  return end == std::string_view::npos ? 0 : end + 4;
}

}  // namespace

void ReadBuffer::consume(size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

void ReadBuffer::reserve(size_t n, size_t maxCapacity) {
  if (cap_ - end_ >= n) return;
  size_t len = size();
  if (cap_ - len >= n) {
    std::memmove(buf_.get(), buf_.get() + begin_, len);
  } else {
    size_t cap = std::max({std::min(cap_ * 2, maxCapacity), len + n, kInitialReadBuffer});
    std::unique_ptr<char[]> bigger(new char[cap]);
    if (len > 0) std::memcpy(bigger.get(), buf_.get() + begin_, len);
    buf_ = std::move(bigger);
    cap_ = cap;
  }
  begin_ = 0;
  end_ = len;
}

void ReadBuffer::trim(size_t max) {
  if (size() == 0 && cap_ > max) {
    buf_.reset();
    cap_ = begin_ = end_ = 0;
  }
}

void RequestData::reset() {
  text.clear();
  method = target = {};
  fields.clear();
  body.clear();
  contentLength.reset();
  version = 11;
  headerDone = truncated = expectContinue = sawTransferEncoding = sawChunk = false;
  chunkLeft = 0;
}

RequestData::Span RequestData::keep(std::string_view s) {
  Span span{static_cast<uint32_t>(text.size()), static_cast<uint32_t>(s.size())};
  text.append(s);
  return span;
}

void splitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  std::string_view rest = target;
  if (!rest.empty() && rest[0] != '/') {
    size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos && scheme > 0 &&
        std::all_of(rest.begin(), rest.begin() + scheme,
                    [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; })) {
      size_t start = rest.find_first_of("/?", scheme + 3);
      rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
    }
  }
  size_t q = rest.find('?');
  path = rest.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
}

// --- the parser ------------------------------------------------------------------------

// The reader enforces the header limit (next()); Beast's own, counted per call, never decides.
RequestParser::RequestParser(RequestData& d) : d_(d) {
  header_limit(kHeaderLimit + 1);
  body_limit(boost::none);
}

void RequestParser::on_request_impl(bhttp::verb, BeastView method, BeastView target, int version,
                                    error_code&) {
  d_.method = d_.keep(method);
  d_.target = d_.keep(target);
  d_.version = version;
}

void RequestParser::on_response_impl(int, BeastView, int, error_code& ec) {
  ec = bhttp::error::bad_version;
}

void RequestParser::on_field_impl(bhttp::field f, BeastView name, BeastView value, error_code&) {
  if (d_.headerDone) return;  // a chunked body's trailer
  if (f == bhttp::field::transfer_encoding) {
    d_.sawTransferEncoding = true;
  } else if (f == bhttp::field::expect && iequals(value, "100-continue")) {
    d_.expectContinue = true;
  }
  d_.fields.emplace_back(d_.keep(name), d_.keep(value));
}

void RequestParser::on_header_impl(error_code& ec) {
  d_.headerDone = true;
  // A body framed by another coding than chunked has no end we could find.
  if (d_.sawTransferEncoding && !chunked()) {
    ec = bhttp::error::bad_transfer_encoding;
    return;
  }
  std::string_view path, query;
  splitTarget(d_.view(d_.target), path, query);
  if (!validEscapes(path)) ec = bhttp::error::bad_target;
}

void RequestParser::on_body_init_impl(const boost::optional<uint64_t>& length, error_code&) {
  if (length) {
    d_.contentLength = *length;
    d_.body.reserve(static_cast<size_t>(std::min<uint64_t>(*length, kBodyReserve)));
  }
}

size_t RequestParser::on_body_impl(BeastView s, error_code& ec) {
  return take(s, content_length_remaining().value_or(0) > s.size(), ec);
}

void RequestParser::on_chunk_header_impl(uint64_t size, BeastView, error_code& ec) {
  if (size > 0 && d_.body.size() == kBodyLimit) stop(ec);
  d_.sawChunk = d_.sawChunk || size > 0;
  d_.chunkLeft = size;
}

size_t RequestParser::on_chunk_body_impl(uint64_t remain, BeastView s, error_code& ec) {
  const size_t n = take(s, remain > s.size(), ec);
  d_.chunkLeft = remain - n;
  return n;
}

// Keeps s up to the body limit; past it (or at it, when more is known to follow) marks the
// body truncated and stops the parser, so nothing beyond the limit is parsed. The body's
// storage doubles as it fills, but never past the limit.
size_t RequestParser::take(std::string_view s, bool more, error_code& ec) {
  std::string& body = d_.body;
  size_t n = std::min(kBodyLimit - body.size(), s.size());
  if (body.size() + n > body.capacity()) {
    std::string bigger;
    bigger.reserve(std::min(std::max(body.capacity() * 2, body.size() + n), kBodyLimit));
    bigger.append(body);
    body.swap(bigger);
  }
  body.append(s.data(), n);
  if (n < s.size() || (more && body.size() == kBodyLimit)) stop(ec);
  return n;
}

void RequestParser::stop(error_code& ec) {
  d_.truncated = true;
  ec = bhttp::error::body_limit;
}

// --- the reader ------------------------------------------------------------------------

std::span<char> RequestReader::room() {
  if (data_.headerDone) {
    in_.reserve(kBodyReadRoom, kMaxBodyBuffer);
  } else {
    in_.reserve(kHeaderReadRoom, kMaxHeaderBuffer);
  }
  return in_.tail();
}

// The parser is shown at most what the limit of the part it stands in still allows: the rest
// of the header's kHeaderLimit, or kChunkFramingLimit while it looks for a chunk's line or
// the trailer's end (which it takes whole or not at all). A part past its limit is then
// refused however its bytes were split across reads, and one within it is always taken.
RequestReader::Step RequestReader::next() {
  for (;;) {
    if (in_.size() == 0) return Step::NeedMore;
    const bool inHeader = !data_.headerDone;
    size_t window = inHeader ? kHeaderLimit - headerUsed_ : kChunkFramingLimit;
    if (!inHeader && parser_->chunked() && data_.chunkLeft == 0) {
      const size_t part = chunkFraming(in_.data().substr(0, window), data_.sawChunk);
      if (part > 0) window = part;
    }
    const std::string_view bytes = in_.data().substr(0, window);
    error_code ec;
    size_t used = 0;
    if (!bytes.empty()) {
      used = parser_->put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    } else {
      ec = bhttp::error::need_more;
    }
    in_.consume(used);
    if (inHeader) headerUsed_ += used;
    if (ec == bhttp::error::need_more) {
      if (used > 0) continue;
      if (bytes.size() < window) return Step::NeedMore;
      // What the limit allows is here and the part has not ended.
      malformed_ = inHeader ? 431 : 400;
      return Step::Malformed;
    }
    if (ec) {
      if (data_.truncated) return Step::Request;
      malformed_ = ec == bhttp::error::header_limit ? 431 : 400;
      return Step::Malformed;
    }
    if (parser_->is_done()) return Step::Request;
    if (!continueChecked_ && parser_->is_header_done()) {
      continueChecked_ = true;
      // A client that already sent body bytes is not waiting for the go-ahead.
      if (data_.expectContinue && data_.version >= 11 && in_.size() == 0) {
        return Step::SendContinue;
      }
    }
    if (used == 0) return Step::NeedMore;
  }
}

RequestReader::Phase RequestReader::phase() const {
  if (data_.headerDone) return Phase::Body;
  if (in_.size() > 0 || parser_->got_some()) return Phase::Header;
  return Phase::Idle;
}

bool RequestReader::keepAlive() const { return !data_.truncated && parser_->keep_alive(); }

void RequestReader::fill(Request& req) const {
  req.method = data_.view(data_.method);
  req.target = data_.view(data_.target);
  splitTarget(req.target, req.path, req.rawQuery);
  req.headers.clear();
  for (const auto& [name, value] : data_.fields) {
    req.headers.push_back({data_.view(name), data_.view(value)});
  }
  req.body = data_.body;
  req.bodyTruncated = data_.truncated;
}

void RequestReader::beginNext() {
  data_.reset();
  parser_.emplace(data_);
  headerUsed_ = 0;
  continueChecked_ = false;
  malformed_ = 400;
}

void RequestReader::trim(size_t keptRead, size_t keptText) {
  auto trim = [keptText](std::string& s) {
    if (s.capacity() > keptText) std::string().swap(s);
  };
  trim(data_.body);
  trim(data_.text);
  in_.trim(keptRead);
}

size_t RequestReader::heldBytes() const {
  return in_.capacity() + data_.text.capacity() + data_.body.capacity() +
         data_.fields.capacity() * sizeof(data_.fields[0]);
}

}  // namespace http::detail
