// The HTTP/1.1 server: one listening socket, one io_context per thread, accepted
// connections handed to the threads in turn, one asynchronous session per connection.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "http/router.h"

namespace http {

// Number of CPUs this process may run on (its affinity mask), at least 1.
unsigned usableCpus();

// Listens on address ("host:port"; an empty host means every interface, IPv4 and IPv6;
// "[::1]:8080" for an IPv6 literal) and serves router with `threads` threads. Returns only
// when listening or serving fails, with the error's text.
std::string listenAndServe(std::string_view address, const Router& router, unsigned threads);

// Hooks for a caller that runs the server inside a larger program (tests, for instance).
struct ServeControl {
  // Called once, before the first connection is accepted, with the port actually bound
  // (useful with port 0).
  std::function<void(unsigned short port)> onListening;
  // Once stop is requested, serving ends and listenAndServe returns "".
  std::stop_token stop;
};

// As above, with hooks.
std::string listenAndServe(std::string_view address, const Router& router, unsigned threads,
                           const ServeControl& control);

}  // namespace http
