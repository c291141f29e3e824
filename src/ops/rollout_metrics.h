// With rollouts on: how many rollouts the state holds, by state, and how many look-ups a
// rollout decided, by the answer it chose.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/snapshot.h"

namespace ops {

class RolloutMetrics {
 public:
  // A look-up whose answer a rollout chose: "candidate" or "release" (http::Exchange::variant).
  void answered(std::string_view variant);
  // Appends manifest_agent_rollouts{state} for s and manifest_agent_rollout_answers_total.
  void expose(std::string& out, const store::Snapshot& s) const;

 private:
  // Counters spread over cache lines, a thread's increments on one of them, summed at scrape.
  struct alignas(64) Slot {
    std::atomic<uint64_t> candidate{0}, release{0};
  };
  static constexpr size_t kSlots = 16;
  std::array<Slot, kSlots> slots_;
};

}  // namespace ops
