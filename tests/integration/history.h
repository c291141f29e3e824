// What clients of several instances saw, for checking afterwards: each acknowledged write and
// each read of one slot, by instance, with when it began and ended. Versions of a slot grow
// with each write.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace itest {

class History {
 public:
  using Clock = std::chrono::steady_clock;

  void acknowledged(int instance, int slot, int version, Clock::time_point began) {
    add({true, instance, slot, version, began, Clock::now()});
  }
  void read(int instance, int slot, int version, Clock::time_point began) {
    add({false, instance, slot, version, began, Clock::now()});
  }

  // Each read that returned an older version of its slot than one that, on the same
  // instance, a write acknowledged or a read returned before the read began.
  std::vector<std::string> violations() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Op& r : ops_) {
      if (r.write) continue;
      for (const Op& o : ops_) {
        if (o.instance != r.instance || o.slot != r.slot || o.ended >= r.began) continue;
        if (o.version > r.version)
          out.push_back("instance " + std::to_string(r.instance) + " slot " +
                        std::to_string(r.slot) + ": read " + std::to_string(r.version) + " after " +
                        (o.write ? "acknowledging " : "serving ") + std::to_string(o.version));
      }
    }
    return out;
  }
  size_t reads() const {
    std::lock_guard lock(mu_);
    return std::count_if(ops_.begin(), ops_.end(), [](const Op& o) { return !o.write; });
  }

 private:
  struct Op {
    bool write;
    int instance, slot, version;
    Clock::time_point began, ended;
  };
  void add(Op op) {
    std::lock_guard lock(mu_);
    ops_.push_back(op);
  }

  mutable std::mutex mu_;
  std::vector<Op> ops_;
};

}  // namespace itest
