// What the tests of several instances on one etcd cluster share: the publish body of one
// slot, the look-up of it, polling, and a steady load of publishes and reads kept in a History.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "history.h"

namespace itest {

inline std::string publishBody(const std::string& os, const std::string& arch, int version) {
  return R"({"product":"P","branch":"main","channel":"stable","arch":")" + arch +
         R"(","bit":"64","os":")" + os + R"(","release":{"version":")" + std::to_string(version) +
         R"(","released_at":"2025-10-15T12:34:56Z","assets":[{"url":"https://example.com/a.zip","sha256":"ab12"}]}})";
}

inline std::string latestPath(const std::string& os, const std::string& arch = "amd64") {
  return "/v1/latest/P/main/stable/" + arch + "/64/" + os;
}

// The version an instance serves for a slot; -1 when it answers no release.
inline int servedVersion(Agent& a, const std::string& os, const std::string& arch = "amd64") {
  Response r = a.get(latestPath(os, arch));
  return r.status == 200 ? answeredVersion(r.body) : -1;
}

// Polls until check holds or seconds pass.
inline bool eventually(const std::function<bool()>& check, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return check();
}

// One publisher per instance, instance i publishing versions 1, 2, ... of slot i (amd64 on
// kOses[i]), and one reader of every slot through every instance; what was acknowledged and
// read goes into history. Runs until stop() (or the object goes).
class Traffic {
 public:
  static constexpr std::array<const char*, 2> kOses = {"linux", "windows"};

  explicit Traffic(std::array<Agent*, 2> via) : via_(via) {
    for (int slot = 0; slot < 2; ++slot) threads_.emplace_back([this, slot] { publish(slot); });
    threads_.emplace_back([this] { read(); });
  }
  ~Traffic() { stop(); }
  Traffic(const Traffic&) = delete;
  Traffic& operator=(const Traffic&) = delete;

  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  // The last version of slot acknowledged.
  int acked(int slot) const { return acked_[slot]; }
  // Whether three more publishes of slot are acknowledged within seconds.
  bool progresses(int slot, int seconds = 30) const {
    const int from = acked_[slot];
    return eventually([&] { return acked_[slot] >= from + 3; }, seconds);
  }

  History history;

 private:
  using Clock = std::chrono::steady_clock;
  void publish(int slot) {
    for (int v = 1; !stop_; ++v) {
      const auto began = Clock::now();
      if (via_[slot]->post("/v1/publish", publishBody(kOses[slot], "amd64", v)).status == 200) {
        acked_[slot] = v;
        history.acknowledged(slot, slot, v, began);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void read() {
    while (!stop_) {
      for (int instance = 0; instance < 2; ++instance) {
        for (int slot = 0; slot < 2; ++slot) {
          const auto began = Clock::now();
          const int v = servedVersion(*via_[instance], kOses[slot]);
          if (v >= 0) history.read(instance, slot, v, began);
        }
      }
    }
  }

  std::array<Agent*, 2> via_;
  std::atomic<bool> stop_{false};
  std::atomic<int> acked_[2] = {0, 0};
  std::vector<std::thread> threads_;
};

}  // namespace itest
