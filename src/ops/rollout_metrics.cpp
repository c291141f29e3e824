/*
 * Counts rollout answers in a fixed set of slots shared by the threads and, at scrape, adds them
 * up beside a fresh count of the active and halted rollouts in the snapshot passed in.
 */
#include "ops/rollout_metrics.h"

#include <functional>
#include <thread>

#include "ops/exposition.h"

namespace ops {

void RolloutMetrics::answered(std::string_view variant) {
  thread_local const size_t mine = std::hash<std::thread::id>{}(std::this_thread::get_id());
  // Two threads can hash to the same slot, so the increment is an atomic fetch_add; a separate
  // load and store could lose counts. Any variant other than "candidate" counts as release.
  Slot& s = slots_[mine % kSlots];
  (variant == "candidate" ? s.candidate : s.release).fetch_add(1, std::memory_order_relaxed);
}

void RolloutMetrics::expose(std::string& out, const store::Snapshot& s) const {
  uint64_t active = 0, halted = 0;
  // Without rollouts in the snapshot both gauges print 0.
  if (s.rollouts)
    for (const auto& [slot, node] : *s.rollouts) ++(node->rollout.Halted ? halted : active);
  appendHelp(out, "manifest_agent_rollouts", "gauge", "Slots' rollouts, by state.");
  appendSample(out, R"(manifest_agent_rollouts{state="active"})", active);
  appendSample(out, R"(manifest_agent_rollouts{state="halted"})", halted);
  uint64_t candidate = 0, release = 0;
  for (const Slot& slot : slots_) {
    candidate += slot.candidate.load(std::memory_order_relaxed);
    release += slot.release.load(std::memory_order_relaxed);
  }
  appendHelp(out, "manifest_agent_rollout_answers_total", "counter",
             "Look-ups of a slot with a rollout, by the answer the rollout chose.");
  appendSample(out, R"(manifest_agent_rollout_answers_total{variant="candidate"})", candidate);
  appendSample(out, R"(manifest_agent_rollout_answers_total{variant="release"})", release);
}

}  // namespace ops
