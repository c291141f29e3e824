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
  // Called by the stop, on the accepting thread, when draining begins; for connections that
  // are not in a ConnectionGroup.
  std::function<void()> onDraining;

  // Deferred answers complete on any thread, perhaps after the server has returned: each
  // completion posts to its connection's context through this gate, which the server closes
  // (under its lock) before the contexts go. A completion that finds it closed is dropped.
  struct DeferredGate {
    locking::Mutex mu;
    bool open GUARDED_BY(mu) = true;
  };
  const std::shared_ptr<DeferredGate> deferredGate = std::make_shared<DeferredGate>();
  // Closes the gate; once it returns, no completion posts any more.
  void closeDeferred();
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
  // Lets go of the connections still waiting for a deferred answer once serving has ended
  // (their contexts no longer run, the gate is closed), so that they end on this thread.
  void releaseDeferred();

 private:
  friend class Connection;
  Connection* first_ = nullptr;
};

// Serves socket with router until the connection ends; the session keeps itself alive. hub
// must already count it as open. Call on the thread that runs the socket's io_context.
void serveConnection(Socket socket, const Router& router, ConnectionHub& hub,
                     ConnectionGroup& group);

}  // namespace http::detail
