// The orderly stop on SIGTERM or SIGINT: no more connections are accepted, idle ones close,
// requests in flight are answered; after the timeout, or at a second signal, everything stops.
#pragma once

#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <vector>

#include "http/accept_loop.h"
#include "http/connection.h"
#include "http/serving.h"

namespace http::detail {

class Shutdown {
 public:
  Shutdown(boost::asio::io_context& context, Contexts& contexts,
           std::vector<ConnectionGroup>& groups, ConnectionHub& hub, AcceptLoop& loop,
           std::chrono::seconds timeout);

  void start();

 private:
  void onSignal(int signal);

  boost::asio::signal_set signals_;
  Timer timer_;
  Contexts& contexts_;
  std::vector<ConnectionGroup>& groups_;
  ConnectionHub& hub_;
  AcceptLoop& loop_;
  std::chrono::seconds timeout_;
  bool stopping_ = false;
};

}  // namespace http::detail
