// A TCP proxy on loopback that forwards requests as they come and can hold, delay, drop or
// reset the answers, for testing clients against a server whose answers go missing.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace support {

class FaultProxy {
 public:
  // Listens on 127.0.0.1:port() and forwards each connection to 127.0.0.1:upstreamPort.
  explicit FaultProxy(int upstreamPort);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }  // 0 when no port could be had

  // Answers pass as they come; held ones are sent on.
  void pass();
  // Answers are kept back (requests still go upstream) until pass, drop or reset.
  void hold();
  // Each answer's bytes go on d after they came.
  void delay(std::chrono::milliseconds d);
  // Closes every open connection (both sides) and forgets what it held; later ones pass.
  void drop();
  // As drop, but the clients' side is reset (RST) rather than closed.
  void reset();
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void run(const std::stop_token& stop);
  void cut(bool rst);

  int upstream_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  bool holding_ = false;
  std::chrono::milliseconds delay_{0};
  int cuts_ = 0;         // drop or reset asked and not done yet (+ rst in the low bit)
  std::jthread thread_;  // last: starts once the rest is made
};

}  // namespace support
