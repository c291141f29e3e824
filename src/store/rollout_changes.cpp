// The rules of the rollout changes: staging a candidate, and acting on a slot's rollout.
#include "store/branch_text.h"
#include "store/changes.h"
#include "store/text.h"

namespace store {
namespace {

Result refuse(std::string message) { return error::fail(Error::Kind::Refused, std::move(message)); }

// Fewer steps than one, times not strictly increasing or percentages going down.
Result checkPlan(const RolloutPlan& plan) {
  if (plan.Percent < 0 || plan.Percent > kWholePercent)
    return refuse("rollout.percent out of range");
  for (size_t i = 0; i < plan.Steps.size(); ++i) {
    const RolloutStep& s = plan.Steps[i];
    if (s.Percent < 0 || s.Percent > kWholePercent)
      return refuse("rollout.steps[" + std::to_string(i) + "].percent out of range");
    if (i == 0) continue;
    const RolloutStep& p = plan.Steps[i - 1];
    if (std::pair(s.At.seconds, s.At.nanos) <= std::pair(p.At.seconds, p.At.nanos))
      return refuse("rollout.steps[" + std::to_string(i) +
                    "].at must be later than the step before");
    if (s.Percent < p.Percent)
      return refuse("rollout.steps[" + std::to_string(i) +
                    "].percent must not be below the step before");
  }
  return {};
}

}  // namespace

// std::visit needs an overload for each alternative of Change, so a new kind of change does not
// compile until it is handled here. The two configure changes share "config", and Percent and
// Steps share "rollout".
std::string_view kindOf(const Change& change) {
  struct Kind {
    std::string_view operator()(const Publish&) const { return "publish"; }
    std::string_view operator()(const UpsertProduct&) const { return "product"; }
    std::string_view operator()(const ConfigureProduct&) const { return "config"; }
    std::string_view operator()(const ConfigureManifest&) const { return "config"; }
    std::string_view operator()(const Stage&) const { return "stage"; }
    std::string_view operator()(const Rollback&) const { return "rollback"; }
    std::string_view operator()(const SetRollout& c) const {
      switch (c.action) {
        case SetRollout::Action::Percent:
        case SetRollout::Action::Steps:
          return "rollout";
        case SetRollout::Action::Halt:
          return "halt";
        case SetRollout::Action::Resume:
          return "resume";
        case SetRollout::Action::Promote:
          return "promote";
        case SetRollout::Action::Cancel:
          return "cancel";
      }
      return "rollout";
    }
  };
  return std::visit(Kind{}, change);
}

// Copies the map on the draft's first write and edits that copy afterwards, so a holder of the
// earlier map sees no change. The nodes are shared, not copied, so they must be replaced rather
// than edited.
RolloutMap& Draft::rollouts() {
  if (!rolloutsOwned_) {
    next_.rollouts = next_.rollouts ? std::make_shared<RolloutMap>(*next_.rollouts)
                                    : std::make_shared<RolloutMap>();
    rolloutsOwned_ = true;
  }
  // Well defined because the map was created non-const above; rolloutsOwned_ must be true only for
  // a map made there.
  return const_cast<RolloutMap&>(*next_.rollouts);
}

void Draft::endRollout(const SlotView& slot) {
  // Leaves before rollouts() would copy the map for nothing, and ensures the find below hits, as
  // erasing end() is undefined.
  if (next_.rollout(slot) == nullptr) return;
  RolloutMap& map = rollouts();
  map.erase(map.find(slot));
  if (map.empty()) {
    // An emptied map goes back to null, and the flag must fall with it: otherwise the next
    // rollouts() would dereference null.
    next_.rollouts = nullptr;
    rolloutsOwned_ = false;
  }
}

Result Draft::apply(const Stage& c) {
  const PublishRequest& req = c.request;
  // The checks come before the first write, so a refused stage leaves the draft's rollouts as they
  // were.
  if (auto r = validateTuple(req.Branch, req.Channel, req.Arch, req.Bit, req.OS); !r) return r;
  if (auto r = validateRelease(req.Release); !r) return r;
  if (auto r = checkPlan(c.plan); !r) return r;
  std::string name(trimSpace(req.Product));
  if (name.empty()) name = next_.DefaultProduct;
  if (name.empty()) return refuse("product required (none configured as default)");
  Rollout r;
  r.Id = c.id;
  r.Candidate = req.Release;
  r.Candidate.ChannelHint = req.Channel;
  r.Plan = c.plan;
  r.StartedAt = r.UpdatedAt = now_;
  // Marks the release the slot has at this point, so a later comparison can tell whether it has
  // been replaced since.
  r.Over = releaseMark(
      releaseJSON(next_.latest(name, req.Branch, req.Channel, req.Arch, req.Bit, req.OS)));
  SlotKey key{name, req.Branch, req.Channel, req.Arch, req.Bit, req.OS};
  rollouts().insert_or_assign(std::move(key), std::make_shared<const RolloutNode>(std::move(r)));
  return {};
}

Result Draft::apply(const SetRollout& c) {
  using Action = SetRollout::Action;
  std::string name(trimSpace(c.product));
  if (name.empty()) name = next_.DefaultProduct;
  const SlotView slot{name, c.branch, c.channel, c.arch, c.bit, c.os};
  const RolloutNode* node = next_.rollout(slot);
  if (node == nullptr)
    return error::fail(Error::Kind::NotFound, "no rollout for " + name + "/" + c.branch + "/" +
                                                  c.channel + "/" + c.arch + "/" + c.bit + "/" +
                                                  c.os);
  // Edits a copy, as the node is const and may be shared with an earlier map.
  Rollout r = node->rollout;
  switch (c.action) {
    case Action::Percent:
    case Action::Steps:
      if (auto checked = checkPlan(c.plan); !checked) return checked;
      r.Plan = c.plan;
      break;
    case Action::Halt:
      if (isBlank(c.reason)) return refuse("halt needs a reason");
      r.Halted = true;
      r.Reason = c.reason;
      break;
    case Action::Resume:
      // Steps follow the clock through a halt: with 1000 from 10:00 and 5000 from 12:00, a rollout
      // halted at 11:00 and resumed at 13:00 is at 5000 at once.
      r.Halted = false;
      r.Reason.clear();
      break;
    // Handled as a publish of the candidate, taken from the copy r. This case must return by
    // itself: the shared ending would look up a slot that is no longer in the map.
    case Action::Promote: {
      Publish publish{{name, c.branch, c.channel, c.arch, c.bit, c.os, r.Candidate}, c.actor};
      if (auto made = apply(publish); !made) return made;
      manifestTouched_ = true;
      return {};  // the publish ended the rollout
    }
    case Action::Cancel:
      endRollout(slot);
      return {};
  }
  r.UpdatedAt = now_;
  // The slot was found above and a copied map has the same keys, so this find hits too.
  auto& map = rollouts();
  map.find(slot)->second = std::make_shared<const RolloutNode>(std::move(r));
  return {};
}

}  // namespace store
