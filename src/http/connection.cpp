#include "http/connection.h"

#include <algorithm>
#include <array>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "http/ascii.h"
#include "http/status_text.h"

namespace http::detail {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using BeastView = boost::beast::string_view;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>,
                                         asio::io_context::executor_type>;

constexpr uint32_t kHeaderLimit = 64 * 1024;     // request line and header fields
constexpr size_t kInitialReadBuffer = 4 * 1024;  // holds a typical request, or several
constexpr size_t kHeaderReadRoom = 1024;         // least free room for a read of header bytes
constexpr size_t kBodyReadRoom = 16 * 1024;      // the same while reading a body
constexpr size_t kBodyReserve = 64 * 1024;       // most reserved up front for a declared length
constexpr size_t kInlineBody = 64 * 1024;        // larger bodies go out from their own buffer
constexpr size_t kKeptCapacity = 256 * 1024;     // larger buffers are released after a request
constexpr size_t kKeptReadBuffer = 32 * 1024;
constexpr size_t kLingerBytes = 4 << 20;  // what a closing connection still reads and drops
constexpr auto kLingerTime = std::chrono::seconds(2);

// Bytes read and not yet parsed, kept contiguous because the parser wants a whole header in
// one piece.
class ReadBuffer {
 public:
  std::string_view data() const { return {buf_.get() + begin_, end_ - begin_}; }
  size_t size() const { return end_ - begin_; }
  void consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  void clear() { begin_ = end_ = 0; }

  // Makes room for at least n more bytes after the data.
  void reserve(size_t n) {
    if (cap_ - end_ >= n) return;
    size_t len = size();
    if (cap_ - len >= n) {
      std::memmove(buf_.get(), buf_.get() + begin_, len);
    } else {
      size_t cap = std::max({cap_ * 2, len + n, kInitialReadBuffer});
      std::unique_ptr<char[]> bigger(new char[cap]);
      if (len > 0) std::memcpy(bigger.get(), buf_.get() + begin_, len);
      buf_ = std::move(bigger);
      cap_ = cap;
    }
    begin_ = 0;
    end_ = len;
  }
  asio::mutable_buffer tail() { return {buf_.get() + end_, cap_ - end_}; }
  void commit(size_t n) { end_ += n; }

  // Gives back a buffer that grew past max, while it holds nothing.
  void trim(size_t max) {
    if (size() == 0 && cap_ > max) {
      buf_.reset();
      cap_ = begin_ = end_ = 0;
    }
  }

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

  void reset() {
    text.clear();
    method = target = {};
    fields.clear();
    body.clear();
    contentLength.reset();
    version = 11;
    headerDone = truncated = expectContinue = sawTransferEncoding = false;
  }
  Span keep(std::string_view s) {
    Span span{static_cast<uint32_t>(text.size()), static_cast<uint32_t>(s.size())};
    text.append(s);
    return span;
  }
  std::string_view view(Span s) const { return {text.data() + s.offset, s.size}; }
};

// Splits a request-target into its still-encoded path and its query. An absolute-form target
// ("http://host/p?q") gives the path after the authority.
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

// Beast's parser with our own storage: no per-field allocation, trailers dropped, and our body
// limit, which truncates instead of failing.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(RequestData& d) : d_(d) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);
  }

 private:
  void on_request_impl(bhttp::verb, BeastView method, BeastView target, int version,
                       error_code&) override {
    d_.method = d_.keep(method);
    d_.target = d_.keep(target);
    d_.version = version;
  }
  void on_response_impl(int, BeastView, int, error_code& ec) override {
    ec = bhttp::error::bad_version;
  }
  void on_field_impl(bhttp::field f, BeastView name, BeastView value, error_code& ec) override {
    if (d_.headerDone) return;  // a chunked body's trailer
    // Beast limits each parse call, and a slowly sent header spans several: count the total.
    if (d_.text.size() + name.size() + value.size() > kHeaderLimit) {
      ec = bhttp::error::header_limit;
      return;
    }
    if (f == bhttp::field::transfer_encoding) {
      d_.sawTransferEncoding = true;
    } else if (f == bhttp::field::expect && iequals(value, "100-continue")) {
      d_.expectContinue = true;
    }
    d_.fields.emplace_back(d_.keep(name), d_.keep(value));
  }
  void on_header_impl(error_code& ec) override {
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
  void on_body_init_impl(const boost::optional<uint64_t>& length, error_code&) override {
    if (length) {
      d_.contentLength = *length;
      d_.body.reserve(static_cast<size_t>(std::min<uint64_t>(*length, kBodyReserve)));
    }
  }
  size_t on_body_impl(BeastView s, error_code& ec) override {
    return take(s, content_length_remaining().value_or(0) > s.size(), ec);
  }
  void on_chunk_header_impl(uint64_t size, BeastView, error_code& ec) override {
    if (size > 0 && d_.body.size() == kBodyLimit) stop(ec);
  }
  size_t on_chunk_body_impl(uint64_t remain, BeastView s, error_code& ec) override {
    return take(s, remain > s.size(), ec);
  }
  void on_finish_impl(error_code&) override {}

  // Keeps s up to the body limit; past it (or at it, when more is known to follow) marks the
  // body truncated and stops the parser, so nothing beyond the limit is parsed.
  size_t take(std::string_view s, bool more, error_code& ec) {
    size_t n = std::min(kBodyLimit - d_.body.size(), s.size());
    d_.body.append(s.data(), n);
    if (n < s.size() || (more && d_.body.size() == kBodyLimit)) stop(ec);
    return n;
  }
  void stop(error_code& ec) {
    d_.truncated = true;
    ec = bhttp::error::body_limit;
  }

  RequestData& d_;
};

// The Date header's value for now; formatted once a second per thread.
std::string_view httpDate() {
  thread_local std::time_t formattedAt = -1;
  thread_local char text[64];
  std::time_t now = std::time(nullptr);
  if (now != formattedAt) {
    static constexpr char kDays[] = "SunMonTueWedThuFriSat";
    static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::snprintf(text, sizeof text, "%.3s, %02d %.3s %04d %02d:%02d:%02d GMT",
                  kDays + 3 * tm.tm_wday, tm.tm_mday, kMonths + 3 * tm.tm_mon, tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    formattedAt = now;
  }
  return {text, 29};
}

void appendNumber(std::string& out, uint64_t n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  size_t start = out.size();
  out += value;
  // A line break would end the field early and let the rest pass as a header of its own.
  // (One pass over the bytes: find_first_of would search the set once per byte.)
  auto lineBreak = [](char c) { return c == '\r' || c == '\n'; };
  std::replace_if(out.begin() + static_cast<ptrdiff_t>(start), out.end(), lineBreak, ' ');
  out += "\r\n";
}

// "192.0.2.1:40000" or "[2001:db8::1]:40000" for the client of socket; "" when unknown. An
// IPv4 client of a dual-stack socket is shown as IPv4.
std::string peerText(const Socket& socket) {
  error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return "";
  auto address = remote.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string text;
  bool v6 = address.is_v6();
  if (v6) text += '[';
  text += address.to_string();
  if (v6) text += ']';
  text += ':';
  appendNumber(text, remote.port());
  return text;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, const Router& router, Observer* observer)
      : sock_(std::move(socket)), router_(router), observer_(observer) {}
  ~Connection() {
    if (observer_) observer_->connectionClosed();
  }

  void start() {
    error_code ec;
    sock_.set_option(asio::ip::tcp::no_delay(true), ec);
    if (observer_) {
      observer_->connectionOpened();
      if (observer_->wantsPeer) peer_ = peerText(sock_);
    }
    beginRequest();
    readMore();
  }

 private:
  void beginRequest() {
    data_.reset();
    parser_.emplace(data_);
    continueChecked_ = false;
    timing_ = false;
  }

  void readMore() {
    in_.reserve(data_.headerDone ? kBodyReadRoom : kHeaderReadRoom);
    sock_.async_read_some(
        in_.tail(), [self = shared_from_this()](error_code ec, size_t n) { self->onRead(ec, n); });
  }

  void onRead(error_code ec, size_t n) {
    if (ec) return close();  // end of stream or reset; a partial request gets no answer
    in_.commit(n);
    parse();
  }

  // Feeds buffered bytes to the parser until it wants more input or a request is complete.
  void parse() {
    if (observer_ && !timing_ && in_.size() > 0) {
      timing_ = true;
      startedAt_ = std::chrono::steady_clock::now();
    }
    for (;;) {
      if (in_.size() == 0) return readMore();
      error_code ec;
      std::string_view bytes = in_.data();
      size_t used = parser_->put(asio::const_buffer(bytes.data(), bytes.size()), ec);
      in_.consume(used);
      if (ec == bhttp::error::need_more) return readMore();
      if (ec) {
        if (data_.truncated) return answer();
        return answerMalformed(ec == bhttp::error::header_limit ? 431 : 400);
      }
      if (parser_->is_done()) return answer();
      if (!continueChecked_ && parser_->is_header_done()) {
        continueChecked_ = true;
        // A client that already sent body bytes is not waiting for the go-ahead.
        if (data_.expectContinue && data_.version >= 11 && in_.size() == 0) {
          return sendContinue();
        }
      }
      if (used == 0) return readMore();
    }
  }

  void sendContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(sock_, asio::const_buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](error_code ec, size_t) {
                        if (ec) return self->close();
                        self->parse();
                      });
  }

  void answer() {
    req_.method = data_.view(data_.method);
    req_.target = data_.view(data_.target);
    splitTarget(req_.target, req_.path, req_.rawQuery);
    req_.headers.clear();
    for (const auto& [name, value] : data_.fields) {
      req_.headers.push_back({data_.view(name), data_.view(value)});
    }
    req_.body = data_.body;
    req_.bodyTruncated = data_.truncated;

    res_.clear();
    route_ = Router::kNoRoute;
    try {
      route_ = router_.serve(req_, res_);
    } catch (...) {
      // One failing request must not take the process down.
      res_.clear();
      res_.error(500, "internal error");
    }
    bool keepAlive =
        !data_.truncated && parser_->keep_alive() && !hasToken(res_.get("Connection"), "close");
    send(req_.method == "HEAD", keepAlive, data_.truncated);
  }

  void answerMalformed(int status) {
    route_ = Router::kMalformedRoute;
    res_.clear();
    res_.error(status, status == 431 ? "request header fields too large" : "bad request");
    send(false, false, true);
  }

  // Writes status line, header and body with one write. Content-Length, Transfer-Encoding and
  // Connection are the server's to set; 204, 304 and 1xx answers carry no body and no length,
  // and a 304 no Content-Type either; a HEAD answer has the length of the body it leaves out.
  void send(bool head, bool keepAlive, bool linger) {
    keepAlive_ = keepAlive;
    linger_ = linger;
    int status = res_.status;
    if (status < 100 || status > 999) status = 500;
    bool bodyless = status < 200 || status == 204 || status == 304;

    out_.clear();
    out_ += "HTTP/1.1 ";
    appendNumber(out_, static_cast<uint64_t>(status));
    out_ += ' ';
    out_ += statusText(status);
    out_ += "\r\n";
    bool hasDate = false;
    std::string_view declaredLength;
    for (const Response::Field& f : res_.fields()) {
      if (iequals(f.name, "Content-Length")) {
        declaredLength = f.value;
        continue;
      }
      if (iequals(f.name, "Transfer-Encoding") || iequals(f.name, "Connection")) continue;
      if (status == 304 && iequals(f.name, "Content-Type")) continue;
      if (!hasDate && iequals(f.name, "Date")) hasDate = true;
      appendField(out_, f.name, f.value);
    }
    if (!hasDate) {
      out_ += "Date: ";
      out_ += httpDate();
      out_ += "\r\n";
    }
    if (!bodyless) {
      out_ += "Content-Length: ";
      // A HEAD handler may state the length without building the body.
      if (head && res_.body.empty() && !declaredLength.empty() &&
          std::all_of(declaredLength.begin(), declaredLength.end(),
                      [](char c) { return c >= '0' && c <= '9'; })) {
        out_ += declaredLength;
      } else {
        appendNumber(out_, res_.body.size());
      }
      out_ += "\r\n";
    }
    if (!keepAlive) {
      out_ += "Connection: close\r\n";
    } else if (data_.version < 11) {
      out_ += "Connection: keep-alive\r\n";
    }
    out_ += "\r\n";

    auto done = [self = shared_from_this()](error_code ec, size_t) { self->onWrite(ec); };
    std::string_view body = bodyless || head ? std::string_view() : std::string_view(res_.body);
    // Reported before the write, so that a client that has its answer finds it counted.
    if (observer_) report(status, body.size());
    if (body.size() <= kInlineBody) {
      out_ += body;
      asio::async_write(sock_, asio::const_buffer(out_.data(), out_.size()), std::move(done));
    } else {
      std::array<asio::const_buffer, 2> parts{asio::const_buffer(out_.data(), out_.size()),
                                              asio::const_buffer(body.data(), body.size())};
      asio::async_write(sock_, parts, std::move(done));
    }
  }

  void onWrite(error_code ec) {
    if (ec) return close();
    if (!keepAlive_) return finish();
    trimBuffers();
    beginRequest();
    parse();  // a pipelined request may already be buffered
  }

  // Tells the observer about the request being answered, from what was parsed of it (a
  // malformed request may lack parts).
  void report(int status, size_t bodyBytes) {
    Exchange e;
    e.route = route_;
    e.method = data_.view(data_.method);
    splitTarget(data_.view(data_.target), e.path, e.query);
    for (const auto& [name, value] : data_.fields) {
      if (iequals(data_.view(name), "User-Agent")) {
        e.userAgent = data_.view(value);
        break;
      }
    }
    e.peer = peer_;
    e.status = status;
    e.bodyBytes = bodyBytes;
    if (timing_) e.duration = std::chrono::steady_clock::now() - startedAt_;
    observer_->exchanged(e);
  }

  // Keeps an idle connection small after an unusually large request or answer.
  void trimBuffers() {
    auto trim = [](std::string& s) {
      if (s.capacity() > kKeptCapacity) std::string().swap(s);
    };
    trim(res_.body);
    trim(out_);
    trim(data_.body);
    trim(data_.text);
    in_.trim(kKeptReadBuffer);
  }

  // Ends the connection after its last answer. Closing with unread input would make the kernel
  // send a reset, which can destroy the answer before the client reads it; so when input may
  // still come, stop sending and read and drop it for a bounded time and amount first.
  void finish() {
    error_code ec;
    sock_.shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) return close();
    if (!linger_ && in_.size() == 0) {
      size_t pending = sock_.available(ec);
      if (ec || pending == 0) return close();
    }
    in_.clear();
    discarded_ = 0;
    timer_.emplace(sock_.get_executor());
    timer_->expires_after(kLingerTime);
    timer_->async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->close();
    });
    discard();
  }

  void discard() {
    in_.reserve(kBodyReadRoom);
    sock_.async_read_some(in_.tail(), [self = shared_from_this()](error_code ec, size_t n) {
      if (!ec) {
        self->discarded_ += n;
        if (self->discarded_ < kLingerBytes) return self->discard();
      }
      self->timer_->cancel();
      self->close();
    });
  }

  void close() {
    error_code ec;
    sock_.close(ec);
  }

  Socket sock_;
  const Router& router_;
  Observer* const observer_;
  std::string peer_;  // for the observer, when it wants it
  std::string_view route_;
  bool timing_ = false;  // startedAt_ holds the current request's first byte
  std::chrono::steady_clock::time_point startedAt_;
  ReadBuffer in_;
  RequestData data_;
  std::optional<RequestParser> parser_;
  Request req_;
  Response res_;
  std::string out_;
  bool continueChecked_ = false;
  bool keepAlive_ = false;
  bool linger_ = false;
  std::optional<Timer> timer_;
  size_t discarded_ = 0;
};

}  // namespace

void serveConnection(Socket socket, const Router& router, Observer* observer) {
  std::make_shared<Connection>(std::move(socket), router, observer)->start();
}

}  // namespace http::detail
