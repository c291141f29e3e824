// One accepted connection, served by a small asynchronous state machine: read a request,
// route it, write the answer, repeat while the connection is kept alive; every wait on the
// client has its deadline.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <memory>

#include "http/limits.h"
#include "http/router.h"
#include "http/server.h"
#include "locking/mutex.h"

namespace http::detail {

// A socket bound to one thread's io_context (no type-erased executor on the hot path).
using Socket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// What the connections of one server share. Counters are touched from every thread.
struct ConnectionHub {
  Deadlines deadlines;
  Observer* observer = nullptr;            // sees every connection and request, when set
  std::atomic<size_t> open{0};             // counted at accept, until the connection ends
  std::atomic<size_t> closedSinceTrim{0};  // ended since memory was last given back
  std::atomic<bool> draining{false};       // the server is stopping: no more keep-alive
  // Called, on any thread, when the last connection ends while draining.
  std::function<void()> onDrained;

  // Counts a deferred answer until the token goes, once its completion is posted to the
  // connection's context (or dropped): the contexts must outlive every such post.
  std::shared_ptr<void> deferredAnswer() EXCLUDES(deferredMu_);
  // Blocks until no deferred answer is counted.
  void awaitDeferredAnswers() EXCLUDES(deferredMu_);

 private:
  locking::Mutex deferredMu_;
  locking::CondVar deferredDone_;
  size_t deferred_ GUARDED_BY(deferredMu_) = 0;
};

class Connection;

// The connections living on one io_context; used only on that context's thread.
class ConnectionGroup {
 public:
  ConnectionGroup() = default;
  ConnectionGroup(const ConnectionGroup&) = delete;
  ConnectionGroup& operator=(const ConnectionGroup&) = delete;

  // Closes the connections that wait for a request; the others close after their answer.
  void drainAll();

 private:
  friend class Connection;
  Connection* first_ = nullptr;
};

// Serves socket with router until the connection ends; the session keeps itself alive. hub
// must already count it as open. Call on the thread that runs the socket's io_context.
void serveConnection(Socket socket, const Router& router, ConnectionHub& hub,
                     ConnectionGroup& group);

}  // namespace http::detail
