// Staged rollouts: beside its release, a slot may hold one rollout, a candidate release that a
// share of the clients gets first. Which clients is a pure function of the client's id and the
// rollout's id, so every instance and every restart draws the same cohort.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "json/decode.h"
#include "json/instant.h"
#include "json/writer.h"
#include "store/memo.h"
#include "store/records.h"

namespace store {

// Percentages are kept as whole hundredths of a percent (0 to 10000): 12.5 % is 1250.
inline constexpr int64_t kWholePercent = 10000;

struct RolloutStep {
  json::Instant At;
  int64_t Percent = 0;  // hundredths
  bool operator==(const RolloutStep&) const = default;
};

// How far a rollout reaches: a fixed percentage, or steps (strictly later times, percentages
// that never go down; 0 before the first).
struct RolloutPlan {
  int64_t Percent = 0;  // hundredths; used when there are no steps
  std::vector<RolloutStep> Steps;
  bool operator==(const RolloutPlan&) const = default;
};

struct Rollout {
  std::string Id;     // 32 lower-case hex digits, new for every candidate
  Release Candidate;  // as a publish to the slot would store it
  RolloutPlan Plan;
  bool Halted = false;
  std::string Reason;  // why it was halted
  json::Instant StartedAt, UpdatedAt;
  // The hex SHA-256 of the slot's release (its compact JSON) when the rollout was staged; ""
  // when the slot had none. A rollout whose slot's release no longer bears this mark was
  // ended by a publish whose rollouts file was not written (a crash between the two files).
  std::string Over;
  bool operator==(const Rollout&) const = default;

  // The percentage in force at now, in hundredths.
  int64_t percentAt(json::Instant now) const;
  // Whether the client, of this bucket, gets the candidate at now.
  bool reaches(uint32_t bucket, json::Instant now) const {
    return !Halted && static_cast<int64_t>(bucket) < percentAt(now);
  }
};

// A slot's six texts: product (resolved), branch, channel, arch, bit, os.
using SlotKey = std::array<std::string, 6>;
using SlotView = std::array<std::string_view, 6>;
struct SlotLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    for (size_t i = 0; i < 6; ++i)
      if (std::string_view(a[i]) != std::string_view(b[i]))
        return std::string_view(a[i]) < std::string_view(b[i]);
    return false;
  }
};

// A rollout as the snapshot holds it, with the answers readers make from it.
struct RolloutNode {
  Rollout rollout;
  Memo readerSlot{4};
  explicit RolloutNode(Rollout r) : rollout(std::move(r)) {}
};
using RolloutMap = std::map<SlotKey, std::shared_ptr<const RolloutNode>, SlotLess>;

// The client's bucket for a rollout: the first four bytes, big-endian, of SHA-256(client, 0x0A,
// id), modulo 10000.
uint32_t bucketOf(std::string_view client, std::string_view id);
// 128 bits from the system's CSPRNG as 32 lower-case hex digits.
std::string newRolloutId();
// The mark of a slot's release (Rollout::Over) from its compact JSON (releaseJSON): "" for
// none.
std::string releaseMark(std::string_view releaseJSON);

// A percentage from a JSON number's literal: 0 to 100 with at most two decimals (an exponent
// is allowed when the value is such a number); none otherwise.
std::optional<int64_t> hundredthsOf(std::string_view literal);
// Hundredths as the shortest decimal: 1250 is "12.5", 1 "0.01".
std::string percentText(int64_t hundredths);

// A rollout plan from a request's JSON: {"percent": N} or {"steps": [{"at","percent"}, ...]}
// (exactly one, strict members); the error names the member (at is its path, "rollout").
bool readPlan(json::Decoder& d, json::Value v, RolloutPlan& out, std::string_view at);
// The steps of a plan from a JSON array, as readPlan reads them.
bool readSteps(json::Decoder& d, json::Value v, std::vector<RolloutStep>& out, std::string_view at);
// A percentage member's value.
bool readPercent(json::Decoder& d, json::Value v, int64_t& out, std::string_view at);

// One rollout as an object: the slot's six texts, "id", "candidate", "percent" (the one in
// force at now, or the plan's fixed one when now is none), "steps", "halted", "reason",
// "started_at", "updated_at", and with stored "over" (the stored form).
void writeRollout(json::Writer& w, const SlotKey& slot, const Rollout& r,
                  std::optional<json::Instant> now, bool stored);
// One stored rollout (writeRollout's stored form); the error names what does not read.
[[nodiscard]] error::Result<std::pair<SlotKey, Rollout>> readStoredRollout(json::Value v);

// The rollouts file's text: {"rollouts":[...]} in slot order, indented like the manifest.
std::string rolloutsFileText(const RolloutMap& rollouts);
// The rollouts a file's text holds.
[[nodiscard]] error::Result<RolloutMap> readRolloutsFile(std::string_view text);

}  // namespace store
