#include "http/server.h"

#include <sched.h>
#include <sys/resource.h>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "http/ascii.h"
#include "http/connection.h"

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
std::string errorText(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = detail::lowerAscii(text[0]);
  return text;
}

std::string listenError(std::string_view address, std::string_view what) {
  std::string text = "listen tcp ";
  text += address;
  text += ": ";
  text += what;
  return text;
}

struct HostPort {
  std::string_view host;  // without brackets; empty for every interface
  unsigned short port = 0;
};

// Splits "host:port", "[v6-literal]:port" or ":port"; the error is the reason alone.
std::expected<HostPort, std::string> splitAddress(std::string_view address) {
  std::string_view host, port;
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return std::unexpected("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return std::unexpected("missing port in address");
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return std::unexpected("too many colons in address");
    }
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::unexpected("invalid port \"" + std::string(port) + "\"");
  }
  return HostPort{host, static_cast<unsigned short>(value)};
}

// The endpoint for a host: an address literal as it is, a name through the resolver, taking
// its first IPv4 address when it has one. An empty host gives the IPv6 any-address.
std::expected<tcp::endpoint, std::string> endpointFor(const HostPort& hp,
                                                      asio::io_context& context) {
  if (hp.host.empty()) return tcp::endpoint(asio::ip::address_v6::any(), hp.port);
  error_code ec;
  asio::ip::address literal = asio::ip::make_address(hp.host, ec);
  if (!ec) return tcp::endpoint(literal, hp.port);
  tcp::resolver resolver(context);
  auto results =
      resolver.resolve(hp.host, std::to_string(hp.port), tcp::resolver::numeric_service, ec);
  if (!ec && results.empty()) ec = asio::error::host_not_found;
  if (ec) return std::unexpected("lookup " + std::string(hp.host) + ": " + errorText(ec));
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return results.begin()->endpoint();
}

// Opens, binds and listens; the error is the reason alone. No SO_REUSEPORT: a second server
// on the same port must fail here.
std::optional<std::string> openAcceptor(Acceptor& acceptor, tcp::endpoint endpoint,
                                        bool everyInterface) {
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && everyInterface) {  // no IPv6 on this machine
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), endpoint.port());
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return "socket: " + errorText(ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return "setsockopt: " + errorText(ec);
  if (everyInterface && endpoint.address().is_v6()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return "setsockopt: " + errorText(ec);
  }
  acceptor.bind(endpoint, ec);
  if (ec) return "bind: " + errorText(ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen: " + errorText(ec);
  return std::nullopt;
}

// Accepts on the first context and hands each connection to the next context in turn.
class AcceptLoop {
 public:
  AcceptLoop(Acceptor& acceptor, Contexts& contexts, const Router& router, Observer* observer)
      : acceptor_(acceptor),
        contexts_(contexts),
        router_(router),
        observer_(observer),
        retry_(acceptor.get_executor()) {}

  void accept() {
    asio::io_context& target = *contexts_[next_];
    next_ = (next_ + 1) % contexts_.size();
    acceptor_.async_accept(
        target, [this](error_code ec, detail::Socket socket) { onAccept(ec, std::move(socket)); });
  }

 private:
  void onAccept(error_code ec, detail::Socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory: pause instead of spinning on the same failure.
      int e = ec.value();
      if (ec.category() == boost::system::system_category() &&
          (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)) {
        retry_.expires_after(std::chrono::milliseconds(50));
        retry_.async_wait([this](error_code ec) {
          if (!ec) accept();
        });
        return;
      }
      return accept();
    }
    auto executor = socket.get_executor();
    asio::post(executor,
               [socket = std::move(socket), &router = router_, observer = observer_]() mutable {
                 detail::serveConnection(std::move(socket), router, observer);
               });
    accept();
  }

  Acceptor& acceptor_;
  Contexts& contexts_;
  const Router& router_;
  Observer* observer_;
  Timer retry_;
  size_t next_ = 0;
};

// Runs a context until it is stopped. A completion handler that throws loses its own
// connection only; the loop goes on.
void runContext(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
    }
  }
}

// Idle keep-alive connections each hold a descriptor; let the process use all it may.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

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

std::string listenAndServe(std::string_view address, const Router& router, unsigned threads) {
  return listenAndServe(address, router, threads, ServeControl{});
}

std::string listenAndServe(std::string_view address, const Router& router, unsigned threads,
                           const ServeControl& control) {
  auto hostPort = splitAddress(address);
  if (!hostPort) {
    return listenError(address, "address " + std::string(address) + ": " + hostPort.error());
  }
  raiseDescriptorLimit();

  // Concurrency hint 1: each context is run by exactly one thread.
  Contexts contexts;
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  auto endpoint = endpointFor(*hostPort, *contexts[0]);
  if (!endpoint) return listenError(address, endpoint.error());
  Acceptor acceptor(*contexts[0]);
  if (auto failed = openAcceptor(acceptor, *endpoint, hostPort->host.empty())) {
    return listenError(address, *failed);
  }
  if (control.onListening) {
    error_code ec;
    control.onListening(acceptor.local_endpoint(ec).port());
  }

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (auto& context : contexts) busy.push_back(asio::make_work_guard(*context));
  std::stop_callback onStop(control.stop, [&contexts] {
    for (auto& context : contexts) context->stop();
  });
  AcceptLoop loop(acceptor, contexts, router, control.observer);
  loop.accept();

  std::string failure;
  std::vector<std::thread> workers;
  try {
    for (size_t i = 1; i < contexts.size(); ++i) {
      workers.emplace_back([context = contexts[i].get()] { runContext(*context); });
    }
  } catch (const std::exception& e) {
    failure = std::string("serve: ") + e.what();
    for (auto& context : contexts) context->stop();
  }
  runContext(*contexts[0]);
  for (auto& worker : workers) worker.join();
  // What remains (the accept loop, connections, their pending operations) goes with the
  // contexts, which destroy the pending handlers without running them.
  return failure;
}

}  // namespace http
