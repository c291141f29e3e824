// Gives freed memory back to the system after bursts of connections: glibc keeps what its
// per-thread arenas freed.
#pragma once

#include <cstddef>

#include "http/connection.h"
#include "http/serving.h"

namespace http::detail {

// Checks once a second on context; trims once many connections have ended.
class MemoryTrimmer {
 public:
  MemoryTrimmer(boost::asio::io_context& context, ConnectionHub& hub);
  void start();

 private:
  static constexpr size_t kConnections = 64;
  Timer timer_;
  ConnectionHub& hub_;
};

}  // namespace http::detail
