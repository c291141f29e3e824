#include "http/server.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "http/ascii.h"
#include "http/connection.h"
#include "logging/log.h"

namespace http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Contexts = std::vector<std::unique_ptr<asio::io_context>>;
using Acceptor = asio::basic_socket_acceptor<tcp, asio::io_context::executor_type>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>,
                                         asio::io_context::executor_type>;

// The platform's text for ec, starting lower-case as the rest of the line does.
std::string errorText(const error_code& ec) { return error::lowerFirst(ec.message()); }

std::unexpected<error::Error> listenError(error::Kind kind, std::string_view address,
                                          std::string_view what) {
  std::string text = "listen tcp ";
  text += address;
  text += ": ";
  text += what;
  return error::fail(kind, std::move(text));
}

struct HostPort {
  std::string_view host;  // without brackets; empty for every interface
  unsigned short port = 0;
};

std::unexpected<error::Error> invalidAddress(std::string why) {
  return error::fail(error::Kind::Invalid, std::move(why));
}

// Splits "host:port", "[v6-literal]:port" or ":port"; the error (of kind Invalid) is the reason
// alone.
error::Result<HostPort> splitAddress(std::string_view address) {
  std::string_view host, port;
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return invalidAddress("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return invalidAddress("missing port in address");
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return invalidAddress("missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return invalidAddress("too many colons in address");
    }
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return invalidAddress("invalid port \"" + std::string(port) + "\"");
  }
  return HostPort{host, static_cast<unsigned short>(value)};
}

// The endpoint for a host: an address literal as it is, a name through the resolver, taking
// its first IPv4 address when it has one. An empty host gives the IPv6 any-address.
error::Result<tcp::endpoint> endpointFor(const HostPort& hp, asio::io_context& context) {
  if (hp.host.empty()) return tcp::endpoint(asio::ip::address_v6::any(), hp.port);
  error_code ec;
  asio::ip::address literal = asio::ip::make_address(hp.host, ec);
  if (!ec) return tcp::endpoint(literal, hp.port);
  tcp::resolver resolver(context);
  auto results =
      resolver.resolve(hp.host, std::to_string(hp.port), tcp::resolver::numeric_service, ec);
  if (!ec && results.empty()) ec = asio::error::host_not_found;
  if (ec) return invalidAddress("lookup " + std::string(hp.host) + ": " + errorText(ec));
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return results.begin()->endpoint();
}

// Opens, binds and listens; the error is the reason alone. No SO_REUSEPORT: a second server
// on the same port must fail here.
error::Result<> openAcceptor(Acceptor& acceptor, tcp::endpoint endpoint, bool everyInterface) {
  auto failed = [](std::string what) { return error::fail(error::Kind::System, std::move(what)); };
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && everyInterface) {  // no IPv6 on this machine
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), endpoint.port());
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return failed("socket: " + errorText(ec));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return failed("setsockopt: " + errorText(ec));
  if (everyInterface && endpoint.address().is_v6()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return failed("setsockopt: " + errorText(ec));
  }
  acceptor.bind(endpoint, ec);
  if (ec) return failed("bind: " + errorText(ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen: " + errorText(ec));
  return {};
}

void stopAll(Contexts& contexts) {
  for (auto& context : contexts) context->stop();
}

// One line in the log at most every ten seconds for a failure that may repeat at every
// accept; used on the accepting thread only.
class RareLog {
 public:
  void operator()(std::string_view text) {
    auto now = std::chrono::steady_clock::now();
    if (logged_ && now - last_ < std::chrono::seconds(10)) return;
    logged_ = true;
    last_ = now;
    logging::logLine(text);
  }

 private:
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
};

// Accepts on the first context and hands each connection to the next context in turn.
class AcceptLoop {
 public:
  AcceptLoop(Acceptor& acceptor, Contexts& contexts, std::vector<detail::ConnectionGroup>& groups,
             detail::ConnectionHub& hub, const Router& router, size_t maxConnections)
      : acceptor_(acceptor),
        contexts_(contexts),
        groups_(groups),
        hub_(hub),
        router_(router),
        maxConnections_(maxConnections),
        retry_(acceptor.get_executor()) {}

  void accept() {
    asio::io_context& target = *contexts_[next_];
    acceptor_.async_accept(
        target, [this](error_code ec, detail::Socket socket) { onAccept(ec, std::move(socket)); });
  }

  // Accepts no more: the server is stopping.
  void stop() {
    error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
  }

 private:
  void onAccept(error_code ec, detail::Socket socket) {
    if (ec == asio::error::operation_aborted || hub_.draining.load()) return;
    if (ec) {
      // Out of descriptors or memory: the connections held go on being served; accepting
      // pauses instead of spinning on the same failure, and resumes once one may succeed.
      int e = ec.value();
      if (ec.category() == boost::system::system_category() &&
          (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)) {
        failureLog_("accept: " + errorText(ec) + "; accepting again every 50 ms");
        retry_.expires_after(std::chrono::milliseconds(50));
        retry_.async_wait([this](error_code retried) {
          if (!retried) accept();
        });
        return;
      }
      failureLog_("accept: " + errorText(ec));
      return accept();
    }
    if (maxConnections_ > 0 && hub_.open.load() >= maxConnections_) {
      limitLog_("connection limit of " + std::to_string(maxConnections_) +
                " reached; closing new connections");
      error_code ignored;
      socket.close(ignored);
      return accept();
    }
    hub_.open.fetch_add(1);
    auto executor = socket.get_executor();
    asio::post(executor, [socket = std::move(socket), &router = router_, &hub = hub_,
                          &group = groups_[next_]]() mutable {
      detail::serveConnection(std::move(socket), router, hub, group);
    });
    next_ = (next_ + 1) % contexts_.size();
    accept();
  }

  Acceptor& acceptor_;
  Contexts& contexts_;
  std::vector<detail::ConnectionGroup>& groups_;
  detail::ConnectionHub& hub_;
  const Router& router_;
  const size_t maxConnections_;
  Timer retry_;
  size_t next_ = 0;
  RareLog failureLog_, limitLog_;
};

// Runs a context until it is stopped. A completion handler that throws loses its own
// connection only; the loop goes on, and the log says so.
void runContext(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      logging::logLine(std::string("connection failed: ") + e.what());
    } catch (...) {
      logging::logLine("connection failed: unknown exception");
    }
  }
}

// A peer that closes while a body goes out by sendfile would end the process with SIGPIPE
// (socket writes pass MSG_NOSIGNAL; sendfile has no such flag): the write's EPIPE is enough.
void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

// Gives freed memory back to the system after bursts of connections: glibc keeps what its
// per-thread arenas freed. Checks once a second; trims once many connections have ended.
class MemoryTrimmer {
 public:
  MemoryTrimmer(asio::io_context& context, detail::ConnectionHub& hub)
      : timer_(context.get_executor()), hub_(hub) {}

  void start() {
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([this](error_code ec) {
      if (ec) return;
      if (hub_.closedSinceTrim.load(std::memory_order_relaxed) >= kConnections) {
        hub_.closedSinceTrim.store(0, std::memory_order_relaxed);
        malloc_trim(0);
      }
      start();
    });
  }

 private:
  static constexpr size_t kConnections = 64;
  Timer timer_;
  detail::ConnectionHub& hub_;
};

// The orderly stop on SIGTERM or SIGINT.
class Shutdown {
 public:
  Shutdown(asio::io_context& context, Contexts& contexts,
           std::vector<detail::ConnectionGroup>& groups, detail::ConnectionHub& hub,
           AcceptLoop& loop, std::chrono::seconds timeout)
      : signals_(context, SIGTERM, SIGINT),
        timer_(context.get_executor()),
        contexts_(contexts),
        groups_(groups),
        hub_(hub),
        loop_(loop),
        timeout_(timeout) {}

  void start() {
    signals_.async_wait([this](error_code ec, int signal) {
      if (!ec) onSignal(signal);
    });
  }

 private:
  void onSignal(int signal) {
    const char* name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
    if (stopping_) {
      logging::logLine(std::string(name) + " again: stopping now");
      return stopAll(contexts_);
    }
    stopping_ = true;
    logging::logLine(std::string(name) + ": stopping; " + std::to_string(hub_.open.load()) +
                     " connections open");
    hub_.draining.store(true);
    loop_.stop();
    for (size_t i = 0; i < contexts_.size(); ++i) {
      asio::post(*contexts_[i], [&group = groups_[i]] { group.drainAll(); });
    }
    if (hub_.open.load() == 0) stopAll(contexts_);
    timer_.expires_after(timeout_);
    timer_.async_wait([this](error_code ec) {
      if (ec) return;
      logging::logLine("stopping: " + std::to_string(hub_.open.load()) +
                       " connections still open after SHUTDOWN_TIMEOUT; closing them");
      stopAll(contexts_);
    });
    start();
  }

  asio::signal_set signals_;
  Timer timer_;
  Contexts& contexts_;
  std::vector<detail::ConnectionGroup>& groups_;
  detail::ConnectionHub& hub_;
  AcceptLoop& loop_;
  std::chrono::seconds timeout_;
  bool stopping_ = false;
};

}  // namespace

// Idle keep-alive connections each hold a descriptor; let the process use all it may.
unsigned long raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = soft;
  }
  return static_cast<unsigned long>(limit.rlim_cur);
}

unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

error::Result<> listenAndServe(std::string_view address, const Router& router, unsigned threads) {
  return listenAndServe(address, router, threads, ServeControl{}, ServeOptions{});
}

error::Result<> listenAndServe(std::string_view address, const Router& router, unsigned threads,
                               const ServeControl& control, const ServeOptions& options) {
  auto hostPort = splitAddress(address);
  if (!hostPort) {
    return listenError(error::Kind::Invalid, address,
                       "address " + std::string(address) + ": " + hostPort.error().message);
  }
  ignoreBrokenPipes();

  // The hub and the groups outlive the contexts: connections destroyed with their context's
  // pending handlers still leave both.
  detail::ConnectionHub hub;
  hub.deadlines = options.deadlines;
  hub.observer = control.observer;
  std::vector<detail::ConnectionGroup> groups(std::max(threads, 1u));
  // Concurrency hint 1: each context is run by exactly one thread.
  Contexts contexts;
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  auto endpoint = endpointFor(*hostPort, *contexts[0]);
  if (!endpoint) return listenError(error::Kind::Invalid, address, endpoint.error().message);
  Acceptor acceptor(*contexts[0]);
  if (auto opened = openAcceptor(acceptor, *endpoint, hostPort->host.empty()); !opened) {
    return listenError(error::Kind::System, address, opened.error().message);
  }
  if (control.onListening) {
    error_code ec;
    control.onListening(acceptor.local_endpoint(ec).port());
  }

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (auto& context : contexts) busy.push_back(asio::make_work_guard(*context));
  std::stop_callback onStop(control.stop, [&contexts] { stopAll(contexts); });
  hub.onDrained = [&contexts] { stopAll(contexts); };
  AcceptLoop loop(acceptor, contexts, groups, hub, router, options.maxConnections);
  loop.accept();
  MemoryTrimmer trimmer(*contexts[0], hub);
  trimmer.start();
  std::optional<Shutdown> shutdown;
  if (options.shutdownTimeout.count() > 0) {
    shutdown.emplace(*contexts[0], contexts, groups, hub, loop, options.shutdownTimeout);
    shutdown->start();
  }

  error::Result<> failure;
  std::vector<std::thread> workers;
  try {
    for (size_t i = 1; i < contexts.size(); ++i) {
      workers.emplace_back([context = contexts[i].get()] { runContext(*context); });
    }
  } catch (const std::exception& e) {
    failure = error::fail(error::Kind::System, std::string("serve: ") + e.what());
    stopAll(contexts);
  }
  runContext(*contexts[0]);
  for (auto& worker : workers) worker.join();
  hub.onDrained = nullptr;
  // A deferred answer still under way (a stop that timed out) is completed onto its
  // connection's context: that context must still be there when it is.
  hub.awaitDeferredAnswers();
  // What remains (the accept loop, connections, their pending operations) goes with the
  // contexts, which destroy the pending handlers without running them.
  return failure;
}

}  // namespace http
