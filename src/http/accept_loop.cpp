/*
 * Keeps one asynchronous accept pending at a time: its handler passes the socket on or closes it,
 * then starts the next accept, pausing first when resources run out. The handlers hold a plain
 * pointer to the loop, which must therefore outlive its pending operations.
 */
#include "http/accept_loop.h"

#include <boost/asio/post.hpp>
#include <cerrno>
#include <string>

#include "logging/log.h"

namespace http::detail {

namespace asio = boost::asio;
using boost::system::error_code;

void RareLog::operator()(std::string_view text) {
  auto now = std::chrono::steady_clock::now();
  // The flag lets the first line through whatever the clock reads, as last_ starts at the clock's
  // epoch.
  if (logged_ && now - last_ < std::chrono::seconds(10)) return;
  logged_ = true;
  last_ = now;
  logging::logLine(text);
}

AcceptLoop::AcceptLoop(Acceptor& acceptor, Contexts& contexts, std::vector<ConnectionGroup>& groups,
                       ConnectionHub& hub, const Router& router, size_t maxConnections)
    : acceptor_(acceptor),
      contexts_(contexts),
      groups_(groups),
      hub_(hub),
      router_(router),
      maxConnections_(maxConnections),
      retry_(acceptor.get_executor()) {}

void AcceptLoop::accept() {
  // The new socket belongs to this context from the start. next_ stays put until onAccept has used
  // it, so that the socket and its group match.
  asio::io_context& target = *contexts_[next_];
  acceptor_.async_accept(target,
                         [this](error_code ec, Socket socket) { onAccept(ec, std::move(socket)); });
}

void AcceptLoop::stop() {
  error_code ec;
  acceptor_.close(ec);
  // A cancelled wait completes with an error, so a pause in progress does not lead to another
  // accept.
  retry_.cancel();
}

void AcceptLoop::onAccept(error_code ec, Socket socket) {
  // A socket accepted while draining is closed by its destructor, and no further accept is
  // started.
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
  // A limit of 0 means no limit.
  if (maxConnections_ > 0 && hub_.open.load() >= maxConnections_) {
    limitLog_("connection limit of " + std::to_string(maxConnections_) +
              " reached; closing new connections");
    error_code ignored;
    socket.close(ignored);
    return accept();
  }
  // Counted before the hand-over, so the next limit check includes this connection even if its
  // context has not yet run.
  hub_.open.fetch_add(1);
  if (handOver_) {
    handOver_(std::move(socket));
    return accept();
  }
  // Fetched before the lambda's capture moves the socket away. Posting makes serveConnection run
  // on the socket's own context, not inside this handler.
  auto executor = socket.get_executor();
  asio::post(executor, [socket = std::move(socket), &router = router_, &hub = hub_,
                        &group = groups_[next_]]() mutable {
    serveConnection(std::move(socket), router, hub, group);
  });
  next_ = (next_ + 1) % contexts_.size();
  accept();
}

}  // namespace http::detail
