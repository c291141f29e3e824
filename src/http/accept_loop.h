// The accept loop: one listening socket on the first context, each accepted connection handed
// to the next context in turn.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "http/connection.h"
#include "http/router.h"
#include "http/serving.h"

namespace http::detail {

// One line in the log at most every ten seconds for a failure that may repeat at every
// accept; used on the accepting thread only.
class RareLog {
 public:
  void operator()(std::string_view text);

 private:
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
};

class AcceptLoop {
 public:
  AcceptLoop(Acceptor& acceptor, Contexts& contexts, std::vector<ConnectionGroup>& groups,
             ConnectionHub& hub, const Router& router, size_t maxConnections);

  void accept();
  // Accepts no more: the server is stopping.
  void stop();
  // Gives every accepted connection, counted open, to handOver instead of a context.
  void handOver(std::function<void(Socket)> handOver) { handOver_ = std::move(handOver); }

 private:
  void onAccept(boost::system::error_code ec, Socket socket);

  Acceptor& acceptor_;
  Contexts& contexts_;
  std::vector<ConnectionGroup>& groups_;
  ConnectionHub& hub_;
  const Router& router_;
  const size_t maxConnections_;
  Timer retry_;
  size_t next_ = 0;
  RareLog failureLog_, limitLog_;
  std::function<void(Socket)> handOver_;
};

}  // namespace http::detail
