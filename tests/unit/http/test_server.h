// Runs listenAndServe on an ephemeral loopback port in a thread of its own, for as long as the
// object lives.
#pragma once

#include <chrono>
#include <cstdlib>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "http/server.h"

namespace http_test {

class TestServer {
 public:
  explicit TestServer(const http::Router& router, unsigned threads = 2,
                      std::string address = "127.0.0.1:0", http::ServeOptions options = {}) {
    http::raiseDescriptorLimit();  // as the program does before serving
    // The suite runs once more on io_uring (ctest label uring).
    if (const char* io = std::getenv("TEST_HTTP_IO"); io != nullptr && std::string(io) == "uring")
      options.io = http::ServeOptions::Io::Uring;
    std::promise<unsigned short> bound;
    std::future<unsigned short> port = bound.get_future();
    thread_ =
        std::thread([this, &router, threads, address, options, bound = std::move(bound)]() mutable {
          bool told = false;
          http::ServeControl control{[&](unsigned short p) {
                                       told = true;
                                       bound.set_value(p);
                                     },
                                     stop_.get_token()};
          auto served = http::listenAndServe(address, router, threads, control, options);
          if (!served) error_ = served.error().message;
          if (!told) bound.set_value(0);
        });
    if (port.wait_for(std::chrono::seconds(10)) == std::future_status::ready) port_ = port.get();
  }
  ~TestServer() {
    stop_.request_stop();
    thread_.join();
  }

  // 0 when the server did not come up; error() then says why.
  unsigned short port() const { return port_; }
  const std::string& error() const { return error_; }

 private:
  std::stop_source stop_;
  std::thread thread_;
  unsigned short port_ = 0;
  std::string error_;
};

}  // namespace http_test
