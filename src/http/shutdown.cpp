/*
 * Turns the first SIGTERM or SIGINT into a drain bounded by a timer, and a later one into an
 * immediate stop. stopping_ tells the two apart, and both ways end in stopAll().
 */
#include "http/shutdown.h"

#include <boost/asio/post.hpp>
#include <csignal>
#include <string>

#include "logging/log.h"

namespace http::detail {

namespace asio = boost::asio;
using boost::system::error_code;

Shutdown::Shutdown(asio::io_context& context, Contexts& contexts,
                   std::vector<ConnectionGroup>& groups, ConnectionHub& hub, AcceptLoop& loop,
                   std::chrono::seconds timeout)
    : signals_(context, SIGTERM, SIGINT),
      timer_(context.get_executor()),
      contexts_(contexts),
      groups_(groups),
      hub_(hub),
      loop_(loop),
      timeout_(timeout) {}

void Shutdown::start() {
  signals_.async_wait([this](error_code ec, int signal) {
    if (!ec) onSignal(signal);
  });
}

void Shutdown::onSignal(int signal) {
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
  if (hub_.onDraining) hub_.onDraining();
  for (size_t i = 0; i < contexts_.size(); ++i) {
    // Groups pair with contexts by index, so groups_ needs an entry for each context. Posting
    // makes the drain run where that context runs, not in this handler.
    asio::post(*contexts_[i], [&group = groups_[i]] { group.drainAll(); });
  }
  // With none open there is nothing to drain, so the stop need not wait out the timeout.
  if (hub_.open.load() == 0) stopAll(contexts_);
  timer_.expires_after(timeout_);
  timer_.async_wait([this](error_code ec) {
    if (ec) return;
    logging::logLine("stopping: " + std::to_string(hub_.open.load()) +
                     " connections still open after SHUTDOWN_TIMEOUT; closing them");
    stopAll(contexts_);
  });
  // One async_wait reports one signal; without a new wait a second signal would go unhandled.
  start();
}

}  // namespace http::detail
