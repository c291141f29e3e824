#include "http/server.h"

#include <pthread.h>
#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "http/accept_loop.h"
#include "http/address.h"
#include "http/connection.h"
#include "http/memory_trimmer.h"
#include "http/process_limits.h"
#include "http/serving.h"
#include "http/shutdown.h"
#include "http/uring_loop.h"
#include "logging/log.h"

namespace http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using detail::Contexts;

std::unexpected<error::Error> listenError(error::Kind kind, std::string_view address,
                                          std::string_view what) {
  std::string text = "listen tcp ";
  text += address;
  text += ": ";
  text += what;
  return error::fail(kind, std::move(text));
}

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

}  // namespace

error::Result<> listenAndServe(std::string_view address, const Router& router, unsigned threads) {
  return listenAndServe(address, router, threads, ServeControl{}, ServeOptions{});
}

error::Result<> listenAndServe(std::string_view address, const Router& router, unsigned threads,
                               const ServeControl& control, const ServeOptions& options) {
  auto hostPort = detail::splitAddress(address);
  if (!hostPort) {
    return listenError(error::Kind::Invalid, address,
                       "address " + std::string(address) + ": " + hostPort.error().message);
  }
  detail::ignoreBrokenPipes();

  // The hub and the groups outlive the contexts: connections destroyed with their context's
  // pending handlers still leave both.
  std::string uringRefused;
  detail::ConnectionHub hub;
  hub.deadlines = options.deadlines;
  hub.observer = control.observer;
  // On io_uring the serving threads run rings of their own; one context, on this thread,
  // then only accepts, and runs the stop and the memory trimmer.
  std::unique_ptr<detail::UringLoops> uring;
  if (options.io == ServeOptions::Io::Uring) {
    auto opened = detail::UringLoops::open(std::max(threads, 1u), router, hub);
    if (opened) {
      uring = std::move(*opened);
    } else {
      uringRefused = opened.error();
    }
  }
  const unsigned contextCount = uring ? 1 : std::max(threads, 1u);
  std::vector<detail::ConnectionGroup> groups(contextCount);
  // Concurrency hint 1: each context is run by exactly one thread.
  Contexts contexts;
  for (unsigned i = 0; i < contextCount; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  auto endpoint = detail::endpointFor(*hostPort, *contexts[0]);
  if (!endpoint) return listenError(error::Kind::Invalid, address, endpoint.error().message);
  detail::Acceptor acceptor(*contexts[0]);
  if (auto opened = detail::openAcceptor(acceptor, *endpoint, hostPort->host.empty()); !opened) {
    return listenError(error::Kind::System, address, opened.error().message);
  }
  // Said once listening, so that a socket that cannot be opened is the line after the
  // program's first.
  if (uring) {
    logging::logLine("serving on io_uring, " + std::to_string(uring->size()) + " rings");
  } else if (!uringRefused.empty()) {
    logging::logLine(uringRefused + ": serving on epoll");
  }
  if (control.onListening) {
    error_code ec;
    control.onListening(acceptor.local_endpoint(ec).port());
  }

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (auto& context : contexts) busy.push_back(asio::make_work_guard(*context));
  std::stop_callback onStop(control.stop, [&contexts] { detail::stopAll(contexts); });
  hub.onDrained = [&contexts] { detail::stopAll(contexts); };
  detail::AcceptLoop loop(acceptor, contexts, groups, hub, router, options.maxConnections);
  if (uring) {
    loop.handOver([&uring, &hub](detail::Socket socket) {
      error_code ec;
      int fd = socket.release(ec);
      if (ec) {
        hub.open.fetch_sub(1);
        return;
      }
      uring->adopt(fd);
    });
    hub.onDraining = [&uring] { uring->drainAll(); };
  }
  loop.accept();
  detail::MemoryTrimmer trimmer(*contexts[0], hub);
  trimmer.start();
  std::optional<detail::Shutdown> shutdown;
  if (options.shutdownTimeout.count() > 0) {
    shutdown.emplace(*contexts[0], contexts, groups, hub, loop, options.shutdownTimeout);
    shutdown->start();
  }

  // The mask is read before any serving thread is bound: each takes its own CPU of it.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const bool pin = options.pinThreads && sched_getaffinity(0, sizeof cpus, &cpus) == 0;
  error::Result<> failure;
  std::vector<std::thread> workers;
  try {
    // Each thread is bound as soon as it exists, so that all are by the time serving starts.
    for (size_t i = 1; i < contexts.size(); ++i) {
      workers.emplace_back([context = contexts[i].get()] { runContext(*context); });
      if (pin) detail::pinToCpu(cpus, i, workers.back().native_handle());
    }
    for (size_t i = 0; uring && i < uring->size(); ++i) {
      workers.emplace_back([i, &uring] { uring->run(i); });
      if (pin) detail::pinToCpu(cpus, i, workers.back().native_handle());
    }
  } catch (const std::exception& e) {
    failure = error::fail(error::Kind::System, std::string("serve: ") + e.what());
    detail::stopAll(contexts);
  }
  // This thread serves the first context, bound for as long as it does (on io_uring it only
  // accepts, and stays unbound).
  std::optional<cpu_set_t> unbound;
  if (pin && !uring) {
    cpu_set_t mine;
    if (pthread_getaffinity_np(pthread_self(), sizeof mine, &mine) == 0) unbound = mine;
    detail::pinToCpu(cpus, 0);
  }
  runContext(*contexts[0]);
  if (unbound) pthread_setaffinity_np(pthread_self(), sizeof *unbound, &*unbound);
  if (uring) uring->stop();
  for (auto& worker : workers) worker.join();
  hub.onDrained = nullptr;
  // A deferred answer still under way (a stop that timed out, or asked by control.stop) is
  // not waited for: its completion will find the gate closed, and its connection ends here.
  hub.closeDeferred();
  uring.reset();
  for (auto& group : groups) group.releaseDeferred();
  // What remains (the accept loop, connections, their pending operations) goes with the
  // contexts, which destroy the pending handlers without running them.
  return failure;
}

}  // namespace http
