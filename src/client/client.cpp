/*
 * Carries out one HTTP request at a time by starting asynchronous operations on a private
 * io_context and running it until each has finished, which lets stream operations have deadlines
 * and lets another thread break a wait. Client forwards to Impl, where send() calls attempts(),
 * which reuses or opens a connection and hands it to exchange() to write the request and read the
 * answer. The stream and its read buffer last from one request to the next, and close() drops both
 * together. Two atomic flags carry interruption and cancellation into this path.
 */
#include "client/client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>

#include "http/ascii.h"

namespace client {

using http::detail::iequals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

bool hasHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return true;
  return false;
}

std::string describe(const error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof)
    return "connection closed by the server";
  return ec.message();
}

// The peer went away before the answer began: worth one attempt on a new connection when
// the connection was a kept one.
bool closedEarly(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

}  // namespace

// Both the error text built in exchange() and the test in answerTooLong() use this ending. The
// message must go on ending with it, or the failure can no longer be told from other Transfer
// errors.
constexpr std::string_view kTooLong = " bytes, the most read";

bool answerTooLong(const Error& e) {
  return e.kind == Failure::Transfer && e.message.ends_with(kTooLong);
}

std::string_view Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return {};
}

using OnBody = std::function<bool(const Response&, std::string_view)>;

// The streams are declared after ioc and tls, so they are destroyed before the context and
// settings they depend on.
struct Client::Impl {
  Url url;
  Options opt;
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::string tlsSetupError;  // a CA file that could not be read, found at construction
  // At most one of the two is engaged: the kept connection.
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;
  // Once set, this stays set and fails later requests too, whereas send() clears cancelled when
  // its request ends.
  std::atomic<bool> interrupted{false};
  std::atomic<bool> cancelled{false};
  bool halted() const { return interrupted || cancelled; }

  Impl(Url u, Options o) : url(std::move(u)), opt(std::move(o)) {
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    error_code ec;
    if (!opt.caFile.empty()) {
      // A constructor has no result to return, so the failure is stored and connect() reports it,
      // for TLS addresses only.
      tls.load_verify_file(opt.caFile, ec);
      if (ec) tlsSetupError = "cannot use CA file " + opt.caFile + ": " + ec.message();
    } else {
      tls.set_default_verify_paths(ec);
    }
    tls.set_verify_mode(opt.insecure ? asio::ssl::verify_none : asio::ssl::verify_peer);
  }

  // Runs the operations started on ioc until they are done.
  void run() {
    // An io_context that has run out of work is stopped, and run() would return at once without
    // this restart.
    ioc.restart();
    ioc.run();
  }

  // Needs an open connection: with neither stream engaged, this would dereference an empty
  // optional.
  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }
  bool connected() const { return plain.has_value() || secure.has_value(); }

  // Whether the kept connection is still open: an idle one the server closed (or wrote to
  // out of turn) reads as ready.
  bool idleAndOpen() {
    // A timeout of zero asks without waiting. Between requests no bytes are due, so any readiness,
    // even an error, rules out reuse.
    pollfd p{lowest().socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  void close() {
    if (connected()) {
      error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
      lowest().socket().close(ignored);
    }
    secure.reset();
    plain.reset();
    // Bytes left over from the old connection would otherwise be parsed as the start of the next
    // answer.
    buffer.clear();
  }

  std::expected<void, Error> connect() {
    close();
    if (url.tls && !tlsSetupError.empty())
      return std::unexpected(Error{tlsSetupError, Failure::TlsVerify});
    error_code ec;
    tcp::resolver resolver(ioc);
    tcp::resolver::results_type addresses;
    // The handlers write to locals by reference, which works because run() does not return before
    // they have been called.
    resolver.async_resolve(url.host, url.port, [&](error_code e, tcp::resolver::results_type r) {
      ec = e;
      addresses = std::move(r);
    });
    run();
    if (ec)
      return std::unexpected(Error{"resolve " + url.host + ": " + describe(ec), Failure::Connect});
    beast::tcp_stream stream(ioc);
    stream.expires_after(opt.connectTimeout);
    stream.async_connect(addresses, [&](error_code e, const tcp::endpoint&) { ec = e; });
    run();
    if (ec)
      return std::unexpected(
          Error{"connect " + url.authority() + ": " + describe(ec), Failure::Connect});
    // Lets small requests go out without waiting to be merged with later data. A failure here does
    // not stop the connection, as ec is not checked before the handshake sets it again.
    stream.socket().set_option(tcp::no_delay(true), ec);
    if (!url.tls) {
      plain.emplace(std::move(stream));
      return {};
    }
    secure.emplace(std::move(stream), tls);
    SSL* ssl = secure->native_handle();
    error_code notAddress;
    // Used as a test: an error means the host is a name, which decides both whether SNI is sent
    // and whether the certificate is matched by name or by IP address.
    asio::ip::make_address(url.host, notAddress);
    // SNI takes names only (SSL_set_tlsext_host_name, without its C cast)
    if (notAddress)
      SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(url.host.c_str()));
    // Checking the chain alone would accept a trusted certificate issued for some other host, so
    // the expected host is tied to the verification before the handshake starts.
    if (!opt.insecure) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (notAddress) {
        X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0);
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
      }
    }
    lowest().expires_after(opt.connectTimeout);
    secure->async_handshake(asio::ssl::stream_base::client, [&](error_code e) { ec = e; });
    run();
    if (ec) {
      // Has to be read before close(), which destroys the stream that owns ssl.
      long verdict = SSL_get_verify_result(ssl);
      close();
      if (!opt.insecure && verdict != X509_V_OK) {
        return std::unexpected(
            Error{"TLS: the certificate of " + url.authority() +
                      " is not trusted: " + X509_verify_cert_error_string(verdict),
                  Failure::TlsVerify});
      }
      return std::unexpected(
          Error{"TLS handshake with " + url.authority() + ": " + describe(ec), Failure::Connect});
    }
    return {};
  }

  // One request and its answer on the open connection. early is set when the connection
  // failed before any byte of the answer arrived.
  template <class Stream>
  std::expected<Response, Error> exchange(Stream& stream, const Request& r, const OnBody* onBody,
                                          bool& early) {
    bhttp::request<bhttp::string_body> req;
    req.method_string(r.method);
    req.target(r.target);
    req.version(11);
    // insert keeps repeated headers of the same name, where set would replace the earlier one.
    for (const auto& h : r.headers) req.insert(h.name, h.value);
    if (!hasHeader(r.headers, "Host")) req.set(bhttp::field::host, url.authority());
    if (!hasHeader(r.headers, "User-Agent")) req.set(bhttp::field::user_agent, opt.userAgent);
    req.body() = r.body;
    // Adds the body length. POST and PUT get it even with an empty body, so the server sees an
    // explicit zero; other empty requests go without.
    if (!r.body.empty() || r.method == "POST" || r.method == "PUT") req.prepare_payload();

    error_code ec;
    // Each failure closes the connection, since what remains of a half-finished exchange would be
    // mistaken for the next answer.
    auto fail = [&](std::string_view what) {
      close();
      return std::unexpected(Error{std::string(what) + " " + url.authority() + ": " + describe(ec),
                                   Failure::Transfer});
    };
    // Set anew before each operation, so the limit bounds a single wait and a long answer may take
    // longer in total.
    lowest().expires_after(opt.ioTimeout);
    bhttp::async_write(stream, req, [&](error_code e, size_t) { ec = e; });
    run();
    if (ec) {
      early = true;
      return fail("send to");
    }

    bhttp::response_parser<bhttp::buffer_body> parser;
    // Replaces the parser's built-in limit: collected bodies are held to bodyLimit below, and
    // streamed ones have no total limit.
    parser.body_limit(boost::none);
    // An answer to HEAD may announce a length but carries no body; without this the parser would
    // wait for bytes that never come.
    parser.skip(r.method == "HEAD");
    // A cancel that arrived as the write completed had no wait left to break, so the flag is
    // checked before another begins.
    if (halted()) ec = asio::error::operation_aborted;
    if (ec) return fail("read the answer of");
    lowest().expires_after(opt.ioTimeout);
    bhttp::async_read_header(stream, buffer, parser, [&](error_code e, size_t) { ec = e; });
    run();
    if (ec) {
      // Bytes in the buffer mean the answer had begun, and then the request must not be repeated.
      early = closedEarly(ec) && buffer.size() == 0;
      return fail("read the answer of");
    }
    Response out;
    const auto& head = parser.get();
    out.status = static_cast<int>(head.result_int());
    out.reason = std::string(head.reason());
    for (const auto& f : head)
      out.headers.push_back({std::string(f.name_string()), std::string(f.value())});

    bool stopped = false;
    char piece[65536];
    while (!parser.is_done()) {
      // The parser fills piece and lowers size to the room left over: if 65000 of 65536 remain,
      // 536 bytes arrived.
      parser.get().body().data = piece;
      parser.get().body().size = sizeof piece;
      if (halted()) {
        ec = asio::error::operation_aborted;
        return fail("read the answer of");
      }
      lowest().expires_after(opt.ioTimeout);
      // A streamed answer is handed on as its bytes arrive, not once the piece is full.
      if (onBody != nullptr)
        bhttp::async_read_some(stream, buffer, parser, [&](error_code e, size_t) { ec = e; });
      else
        bhttp::async_read(stream, buffer, parser, [&](error_code e, size_t) { ec = e; });
      run();
      // This code only says that piece is full; the next round offers it again, empty.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return fail("read the answer of");
      std::string_view got(piece, sizeof piece - parser.get().body().size);
      if (onBody != nullptr) {
        if (!got.empty() && !(*onBody)(out, got)) {
          stopped = true;
          break;
        }
      } else {
        // Checked before appending, so the stored body does not pass the limit; one of exactly
        // bodyLimit bytes is accepted.
        if (out.body.size() + got.size() > opt.bodyLimit) {
          close();
          return std::unexpected(Error{"the answer of " + url.authority() + " is longer than " +
                                           std::to_string(opt.bodyLimit) + std::string(kTooLong),
                                       Failure::Transfer});
        }
        out.body.append(got);
      }
    }
    // A streamed answer closes the connection even when read to its end, so only collected ones
    // can leave it open for reuse.
    if (stopped || onBody != nullptr || !parser.keep_alive()) close();
    return out;
  }

  std::expected<Response, Error> send(const Request& r, const OnBody* onBody) {
    auto out = attempts(r, onBody);
    cancelled = false;  // a cancel ends one request
    return out;
  }

  std::expected<Response, Error> attempts(const Request& r, const OnBody* onBody) {
    for (int attempt = 0;; attempt++) {
      if (halted()) return std::unexpected(Error{"interrupted", Failure::Transfer});
      // A stale connection is dropped before reused is read, so the request then counts as using a
      // fresh one.
      if (connected() && !idleAndOpen()) close();
      bool reused = connected();
      if (!reused) {
        if (auto c = connect(); !c) return std::unexpected(c.error());
      }
      bool early = false;
      auto out = secure ? exchange(*secure, r, onBody, early) : exchange(*plain, r, onBody, early);
      // A kept connection that failed before the answer began: once more, afresh, when the
      // request may have been acted on without harm.
      const bool resendable = r.resendable || r.method == "GET" || r.method == "HEAD";
      // The retry needs all of these at once: a kept connection, a failure before the answer, a
      // first attempt and a repeatable request. exchange() has closed the connection by then, so
      // the second round connects anew.
      if (out || !reused || !early || attempt > 0 || !resendable) return out;
    }
  }
};

Client::Client(Url server, Options options)
    : impl_(std::make_unique<Impl>(std::move(server), std::move(options))) {}
Client::~Client() = default;

const Url& Client::server() const { return impl_->url; }

std::expected<Response, Error> Client::send(const Request& request) {
  return impl_->send(request, nullptr);
}

std::expected<Response, Error> Client::send(const Request& request, const OnBody& onBody) {
  return impl_->send(request, &onBody);
}

// Touches the streams directly instead of posting to ioc, so unlike cancel() it must not be called
// while another thread is sending.
void Client::close() { impl_->close(); }

void Client::cancel() {
  // The flag is set before posting: it covers the moments between waits, and the posted handler
  // breaks a wait already under way.
  impl_->cancelled = true;
  asio::post(impl_->ioc, [impl = impl_.get()] {
    // The handler may run late, during a following request. By then send() has cleared the flag,
    // and this test keeps that request from being cut off.
    if (impl->cancelled && impl->connected()) {
      error_code ignored;
      impl->lowest().socket().cancel(ignored);
    }
  });
}

void Client::interrupt() {
  impl_->interrupted = true;
  // Runs on the thread that runs the request, inside its wait.
  asio::post(impl_->ioc, [impl = impl_.get()] {
    // No flag test is needed here, unlike in cancel(), because interrupted is not cleared and a
    // late run does no harm to a request that is bound to fail.
    if (impl->connected()) {
      error_code ignored;
      impl->lowest().socket().cancel(ignored);
    }
  });
}

}  // namespace client
