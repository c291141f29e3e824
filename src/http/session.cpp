#include "http/session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>

#include "codec/decimal.h"
#include "codec/utc_second.h"
#include "http/ascii.h"
#include "http/status_text.h"
#include "logging/log.h"

namespace http::detail {
namespace {

namespace asio = boost::asio;

constexpr size_t kInlineBody = 64 * 1024;  // larger bodies go out from their own buffer
// What a connection keeps between requests: buffers that grew past this are given back, so
// that an idle connection holds a few KiB.
constexpr size_t kKeptCapacity = 4 * 1024;
constexpr size_t kLingerBytes = 4 << 20;  // what a closing connection still reads and drops
constexpr auto kLingerTime = std::chrono::seconds(2);

// The Date header's value for now; formatted once a second per thread.
std::string_view httpDate() {
  return codec::textOfSecond<64>(std::time(nullptr), [](const std::tm& tm, char* text, size_t n) {
    static constexpr char kDays[] = "SunMonTueWedThuFriSat";
    static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::snprintf(text, n, "%.3s, %02d %.3s %04d %02d:%02d:%02d GMT", kDays + 3 * tm.tm_wday,
                  tm.tm_mday, kMonths + 3 * tm.tm_mon, tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return size_t{29};
  });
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

// "192.0.2.1:40000" or "[2001:db8::1]:40000" for the peer of socket fd; "" when unknown. An
// IPv4 client of a dual-stack socket is shown as IPv4.
std::string peerText(int fd) {
  asio::ip::tcp::endpoint remote;
  socklen_t size = static_cast<socklen_t>(remote.capacity());
  if (::getpeername(fd, remote.data(), &size) != 0) return "";
  remote.resize(size);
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
  codec::appendNumber(text, remote.port());
  return text;
}

// Keeps an idle connection small after a large request or answer.
void trimBuffers(RequestReader& reader, Response& res, std::string& out) {
  auto trim = [](std::string& s) {
    if (s.capacity() > kKeptCapacity) std::string().swap(s);
  };
  trim(res.body);
  trim(out);
  reader.trim(kKeptCapacity, kKeptCapacity);
}

}  // namespace

Session::Session(int fd, const Router& router, ConnectionHub& hub)
    : hub_(hub), fd_(fd), router_(router), observer_(hub.observer) {}

Session::~Session() {
  if (observer_) observer_->connectionClosed();
  hub_.closedSinceTrim.fetch_add(1, std::memory_order_relaxed);
  if (hub_.open.fetch_sub(1) == 1 && hub_.draining.load() && hub_.onDrained) hub_.onDrained();
}

void Session::begin() {
  if (observer_) {
    observer_->connectionOpened();
    if (observer_->wantsPeer) peer_ = peerText(fd_);
  }
  readMore();
}

void Session::drain() {
  draining_ = true;
  if (state_ == State::Reading && reader_.phase() == RequestReader::Phase::Idle) close();
}

void Session::close() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  closeSocket();
}

void Session::readMore() {
  state_ = State::Reading;
  watchRead();
  readSome(reader_.room());
}

// A fresh connection waits for its first request under the header deadline; a kept-alive
// one under the idle deadline until the next request's first byte arrives.
void Session::watchRead() {
  switch (reader_.phase()) {
    case RequestReader::Phase::Idle:
      if (!served_) {
        if (watch_ != Watch::Header) watchFor(Watch::Header, hub_.deadlines.header);
      } else if (watch_ != Watch::Idle) {
        watchFor(Watch::Idle, hub_.deadlines.idle);
      }
      break;
    case RequestReader::Phase::Header:
      if (watch_ != Watch::Header) watchFor(Watch::Header, hub_.deadlines.header);
      break;
    case RequestReader::Phase::Body:
      watchFor(Watch::Body, hub_.deadlines.body);
      break;
  }
}

void Session::readDone(bool ok, size_t n) {
  if (state_ == State::Closed) return;
  // End of stream or reset: a partial request gets no answer.
  if (!ok || n == 0) return close();
  if (state_ == State::Lingering) {
    discarded_ += n;
    if (discarded_ < kLingerBytes) return discard();
    return close();
  }
  // The first byte of a kept-alive connection's next request starts its header deadline.
  if (reader_.phase() == RequestReader::Phase::Idle && watch_ == Watch::Idle) {
    watchFor(Watch::Header, hub_.deadlines.header);
  }
  reader_.commit(n);
  parse();
}

// Feeds buffered bytes to the reader until it wants more input or a request is complete.
void Session::parse() {
  if (observer_ && !timing_ && reader_.buffered() > 0) {
    timing_ = true;
    startedAt_ = Clock::now();
  }
  switch (reader_.next()) {
    case RequestReader::Step::NeedMore:
      return readMore();
    case RequestReader::Step::SendContinue: {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      afterWrite_ = AfterWrite::Parse;
      return write(kContinue, {});
    }
    case RequestReader::Step::Request:
      return answer();
    case RequestReader::Step::Malformed: {
      int status = reader_.malformedStatus();
      route_ = Router::kMalformedRoute;
      res_.clear();
      res_.error(status, status == 431 ? "request header fields too large" : "bad request");
      return send(false, false, true);
    }
  }
}

void Session::answer() {
  state_ = State::Handling;
  watchFor(Watch::None, {});
  reader_.fill(req_);
  res_.clear();
  route_ = Router::kNoRoute;
  serveGuarded([&] { route_ = router_.serve(req_, res_); });
  if (res_.deferred()) return awaitDeferred();
  respond();
}

// Runs a step of building the answer; one failing request must not take the process down.
template <class F>
void Session::serveGuarded(F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed("unknown exception");
  }
}

// One failing request must not take the process down: it gets a 500, and the log a line.
void Session::failed(std::string_view what) {
  logging::logLine("handler failed: " + std::string(what));
  res_.clear();
  res_.error(500, "internal error");
}

// A deferred answer: the request is in flight (nothing more is read, no deadline runs, a
// stop waits for it) until the answer is completed, on any thread; it is then filled and
// sent on this connection's thread. The request stays in req_ meanwhile.
void Session::resumeDeferred(Fill fill) {
  if (state_ == State::Closed) return;
  serveGuarded([&] {
    if (fill) fill(res_);
  });
  if (res_.deferred()) return awaitDeferred();
  respond();
}

// The handler's answer in res_ is ready: write it. (req_ still views the request.)
void Session::respond() {
  bool keepAlive = reader_.keepAlive() && !draining_ && !hasToken(res_.get("Connection"), "close");
  send(req_.method == "HEAD", keepAlive, reader_.request().truncated);
}

// Writes status line, header and body with one write. Content-Length, Transfer-Encoding and
// Connection are the server's to set; 204, 304 and 1xx answers carry no body and no length,
// and a 304 no Content-Type either; a HEAD answer has the length of the body it leaves out.
void Session::send(bool head, bool keepAlive, bool linger) {
  keepAlive_ = keepAlive;
  linger_ = linger;
  int status = res_.status;
  if (status < 100 || status > 999) status = 500;
  bool bodyless = status < 200 || status == 204 || status == 304;

  out_.clear();
  out_ += "HTTP/1.1 ";
  codec::appendNumber(out_, static_cast<uint64_t>(status));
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
    if (head && res_.content().empty() && !declaredLength.empty() &&
        std::all_of(declaredLength.begin(), declaredLength.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      out_ += declaredLength;
    } else {
      codec::appendNumber(out_, res_.content().size());
    }
    out_ += "\r\n";
  }
  if (!keepAlive) {
    out_ += "Connection: close\r\n";
  } else if (reader_.request().version < 11) {
    out_ += "Connection: keep-alive\r\n";
  }
  out_ += "\r\n";

  afterWrite_ = AfterWrite::Answered;
  std::string_view body = bodyless || head ? std::string_view() : res_.content();
  // Reported before the write, so that a client that has its answer finds it counted. What
  // was parsed of the request is told (a malformed one may lack parts).
  if (observer_) {
    const RequestData& data = reader_.request();
    Exchange e;
    e.route = route_;
    e.method = data.view(data.method);
    splitTarget(data.view(data.target), e.path, e.query);
    for (const auto& [name, value] : data.fields) {
      if (iequals(data.view(name), "User-Agent")) {
        e.userAgent = data.view(value);
        break;
      }
    }
    e.peer = peer_;
    e.actor = res_.actor;
    e.variant = res_.variant;
    e.status = status;
    e.bodyBytes = body.size();
    if (timing_) e.duration = Clock::now() - startedAt_;
    observer_->exchanged(e);
  }
  if (body.size() > kInlineBody && res_.contentFile() >= 0) {
    // The header first, then the body from its file.
    fileSent_ = 0;
    afterWrite_ = AfterWrite::File;
    return write(out_, {});
  }
  if (body.size() <= kInlineBody) {
    out_ += body;
    return write(out_, {});
  }
  write(out_, body);
}

// Writes first, then second, under the write deadline, which restarts with every write that
// makes progress.
void Session::write(std::string_view first, std::string_view second) {
  state_ = State::Writing;
  parts_ = {first, second};
  watchFor(Watch::Write, hub_.deadlines.write);
  writeSome(parts_[0], parts_[1]);
}

void Session::writeDone(bool ok, size_t n) {
  if (state_ == State::Closed) return;
  if (!ok) return close();
  for (std::string_view& part : parts_) {
    size_t used = std::min(n, part.size());
    part.remove_prefix(used);
    n -= used;
  }
  if (!parts_[0].empty() || !parts_[1].empty()) {
    watchFor(Watch::Write, hub_.deadlines.write);
    return writeSome(parts_[0], parts_[1]);
  }
  switch (afterWrite_) {
    case AfterWrite::Parse:
      return parse();
    case AfterWrite::File:
      return sendFromFile(true);
    case AfterWrite::Answered:
      return onAnswered();
  }
}

// The body from the file that holds it, by sendfile: the kernel sends the file's pages, and
// the bytes are not copied through this process. Under the write deadline, which restarts
// when a write made progress. (The socket is non-blocking.)
void Session::sendFromFile(bool progressed) {
  const size_t total = res_.content().size();
  while (fileSent_ < total) {
    off_t offset = static_cast<off_t>(fileSent_);
    ssize_t n = ::sendfile(fd_, res_.contentFile(), &offset, total - fileSent_);
    if (n > 0) {
      fileSent_ += static_cast<size_t>(n);
      progressed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (progressed) watchFor(Watch::Write, hub_.deadlines.write);
      return awaitWritable();
    }
    return close();  // the client went away, or the file cannot be read
  }
  onAnswered();
}

void Session::writableDone(bool ok) {
  if (state_ == State::Closed) return;
  if (!ok) return close();
  sendFromFile(false);
}

void Session::onAnswered() {
  res_.clear();  // lets go of a shared body at once
  if (!keepAlive_ || draining_) return finish();
  served_ = true;
  timing_ = false;
  trimBuffers(reader_, res_, out_);
  reader_.beginNext();
  parse();  // a pipelined request may already be buffered
}

// Ends the connection after its last answer. Closing with unread input would make the kernel
// send a reset, which can destroy the answer before the client reads it; so when input may
// still come, stop sending and read and drop it for a bounded time and amount first.
void Session::finish() {
  if (::shutdown(fd_, SHUT_WR) != 0) return close();
  if (!linger_ && reader_.buffered() == 0) {
    int pending = 0;
    if (::ioctl(fd_, FIONREAD, &pending) != 0 || pending == 0) return close();
  }
  state_ = State::Lingering;
  reader_.discardBuffered();
  discarded_ = 0;
  watchFor(Watch::Linger, kLingerTime);
  discard();
}

void Session::discard() { readSome(reader_.room()); }

// --- deadlines: one wake-up per connection, moved only when a deadline comes sooner -------

// Starts the deadline of kind watch, after limit; a zero limit (or Watch::None) runs none.
void Session::watchFor(Watch watch, Clock::duration limit) {
  watch_ = watch;
  if (watch == Watch::None || limit == Clock::duration::zero()) {
    deadline_ = Clock::time_point::max();
    return;
  }
  deadline_ = now() + limit;
  if (armedAt_ <= deadline_) return;  // wakes early, then waits on
  armedAt_ = deadline_;
  armWakeUp(deadline_);
}

void Session::wakeUp() {
  armedAt_ = Clock::time_point::max();
  if (state_ == State::Closed || deadline_ == Clock::time_point::max()) return;
  if (now() < deadline_) {
    armedAt_ = deadline_;
    return armWakeUp(deadline_);
  }
  // The client took too long: the connection ends, without an answer.
  close();
}

}  // namespace http::detail
