// How long a connection may wait on its client.
#pragma once

#include <chrono>

namespace http {

// Each limit is in whole seconds; zero waits without end. A new connection's first header
// is timed from the connection's start, a kept-alive one's next from its first byte.
struct Deadlines {
  std::chrono::seconds header{0};  // request line and header
  std::chrono::seconds body{0};    // between two reads of a body
  std::chrono::seconds idle{0};    // a kept-alive connection between requests
  std::chrono::seconds write{0};   // between two writes of an answer
};

}  // namespace http
