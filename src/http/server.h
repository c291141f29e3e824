// The HTTP/1.1 server: one listening socket, one io_context per thread, accepted
// connections handed to the threads in turn, one asynchronous session per connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "error/error.h"
#include "http/limits.h"
#include "http/router.h"

namespace http {

// Number of CPUs this process may run on (its affinity mask), at least 1.
unsigned usableCpus();

// Listens on address ("host:port"; an empty host means every interface, IPv4 and IPv6;
// "[::1]:8080" for an IPv6 literal) and serves router with `threads` threads. Returns only
// when listening or serving fails: an address that cannot be read is of kind Invalid, a
// socket that cannot be opened of kind System, and the message is "listen tcp ADDRESS: ...".
[[nodiscard]] error::Result<> listenAndServe(std::string_view address, const Router& router,
                                             unsigned threads);

// One answered request, as an observer sees it. The views are valid during the call only.
struct Exchange {
  std::string_view route;      // the matched route's pattern (Router::serve)
  std::string_view method;     // as sent
  std::string_view path;       // as sent, still percent-encoded, without the query
  std::string_view query;      // as sent, without the '?'
  std::string_view userAgent;  // "" when absent
  std::string_view peer;       // the client's address and port; "" unless wantsPeer
  std::string_view actor;      // who asked for a change (Response::actor); "" when not told
  std::string_view variant;    // the rollout's choice (Response::variant); "" when none
  int status = 0;
  uint64_t bodyBytes = 0;               // body bytes sent (none for HEAD, 204, 304)
  std::chrono::nanoseconds duration{};  // from the request's first byte to its answer made
};

// What a server reports to whoever watches it (metrics, an access log). Called on the
// serving threads, concurrently: implementations keep per-thread state or use atomics, and
// never block.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void connectionOpened() = 0;
  virtual void connectionClosed() = 0;
  // Once the answer is made, just before it is written (so that a client holding its answer
  // finds it counted).
  virtual void exchanged(const Exchange& e) = 0;
  // Whether exchanged() wants Exchange::peer (formatted once per connection).
  bool wantsPeer = false;
};

// Hooks for a caller that runs the server inside a larger program (tests, for instance).
struct ServeControl {
  // Called once, before the first connection is accepted, with the port actually bound
  // (useful with port 0).
  std::function<void(unsigned short port)> onListening;
  // Once stop is requested, serving ends and listenAndServe returns "".
  std::stop_token stop;
  // When set, sees every connection and request; it must outlive serving.
  Observer* observer = nullptr;
};

// Limits on connections and the orderly stop. The defaults set none: no deadlines, no limit
// beyond the descriptors, and signals left to their default action.
struct ServeOptions {
  Deadlines deadlines;
  // Connections beyond this many are accepted and closed at once; 0 for no limit.
  size_t maxConnections = 0;
  // Above zero, SIGTERM and SIGINT stop the server in order: no more connections are
  // accepted, idle ones close, requests in flight are answered, then listenAndServe returns
  // success; after this long it returns all the same. A second signal stops at once.
  std::chrono::seconds shutdownTimeout{0};
  // Binds serving thread i to the i-th CPU of the process's affinity mask (in turn, when there
  // are more threads than CPUs), so that the scheduler never stacks two of them on one core.
  bool pinThreads = false;
  // How the serving threads wait on their connections: Epoll (Asio's reactor), or Uring, a
  // ring of io_uring per thread that takes a turn's reads and answers in one system call.
  // Where the kernel has no io_uring or refuses it, a log line says why and Epoll serves.
  enum class Io { Epoll, Uring };
  Io io = Io::Epoll;
};

// As above, with hooks and options.
[[nodiscard]] error::Result<> listenAndServe(std::string_view address, const Router& router,
                                             unsigned threads, const ServeControl& control,
                                             const ServeOptions& options = {});

// Raises the soft limit on open descriptors to the hard limit, and gives the soft limit then
// in force (0 when it cannot be read). Serving does not call it: the program does, once, before
// it derives its connection limit from the result.
unsigned long raiseDescriptorLimit();

}  // namespace http
