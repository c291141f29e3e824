// An HTTP/1.1 client for one server, over TCP or TLS (verified against the system's CA store
// or a given bundle), with deadlines on every wait and a kept connection between requests.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/url.h"
#include "error/error.h"

namespace client {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string target;           // origin form: path and query, "/v1/latest?os=linux"
  std::vector<Header> headers;  // Host, Content-Length and User-Agent are added when missing
  std::string body;
  // Whether the request may be sent a second time when a kept connection fails before any
  // byte of the answer (it changes nothing, or nothing more when repeated). GET and HEAD
  // always may; for any other the server may have acted on it, and the caller must find out.
  bool resendable = false;
};

struct Response {
  int status = 0;
  std::string reason;
  std::vector<Header> headers;  // in the order received
  std::string body;             // empty when the body went to a streaming callback

  // The first value of a header, name compared without regard to case; "" when absent.
  std::string_view header(std::string_view name) const;
};

// A request fails with kind Connect (the name did not resolve, or no address took the
// connection in time), TlsVerify (the server's certificate is not trusted or does not name
// the host) or Transfer (the connection broke or timed out, or the answer was not HTTP/1.1).
using Error = error::Error;
using Failure = error::Kind;

// Whether the request failed because its answer was longer than Options::bodyLimit.
bool answerTooLong(const Error& e);

struct Options {
  // Connecting (each address in turn) and the TLS handshake; name look-ups are bounded by
  // the system's resolver.
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds ioTimeout{60'000};  // the longest wait for one read or write
  std::string caFile;     // PEM file of trusted certificates; empty: the system's store
  bool insecure = false;  // skip certificate verification (the caller says so to the user)
  size_t bodyLimit = size_t{64} << 20;  // largest answer body read into Response::body
  std::string userAgent = "manifest-agent";
};

// One request at a time, from one thread at a time.
class Client {
 public:
  Client(Url server, Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Url& server() const;

  // Sends the request and reads the whole answer. Connects first when no connection is
  // kept, or when the kept one was closed by the server while idle. When a kept connection
  // fails before any byte of the answer has arrived, a resendable request (GET, HEAD, or
  // Request::resendable) is sent once more on a new connection; any other fails (Transfer).
  [[nodiscard]] std::expected<Response, Error> send(const Request& request);

  // As send, but hands the body to onBody piece by piece as it arrives (for long or endless
  // answers, such as a watch), until the body ends or onBody returns false; then the
  // connection is closed. The answer's status and headers are known before the first piece.
  [[nodiscard]] std::expected<Response, Error> send(
      const Request& request,
      const std::function<bool(const Response& head, std::string_view piece)>& onBody);

  // Drops the kept connection.
  void close();

  // From any thread: the request in progress, and any later one, fails at once (Transfer).
  // For ending an endless answer such as a watch when its reader stops.
  void interrupt();
  // From any thread: the request in progress (or, when none is, the next one) fails at
  // once (Transfer); the one after is made as usual. For giving up on a stalled answer.
  void cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace client
