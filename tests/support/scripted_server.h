// A server on a loopback port that runs a test's script for each connection, for clients
// under test: canned or broken answers, dropped connections, relays.
#pragma once

#include <atomic>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace support {

// Accepts connections on 127.0.0.1 (a free port) and runs script(fd, stop) for each, one at a
// time, then closes it; stop is requested when the server goes.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd, const std::stop_token& stop)>;
  // On a free loopback port, or on port (reused at once, e.g. one a stopped server held).
  explicit ScriptedServer(Script script, int port = 0);
  explicit ScriptedServer(std::function<void(int fd)> script, int port = 0);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // 0 when the port could not be had.
  int port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

  // Reads a request head from fd (each wait bounded by timeoutMs); what arrived.
  static std::string readHead(int fd, int timeoutMs = 2000);
  // Sends all of bytes, as far as the peer takes them.
  static void write(int fd, std::string_view bytes);

 private:
  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::jthread thread_;  // last: starts once the rest is made
};

}  // namespace support
