// The changes the service makes to the manifest, and their rules. Each is applied to a draft
// of the next snapshot, validated against the state that the changes before it left; a
// refused change leaves the draft as it was.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <variant>

#include "store/change_history.h"
#include "store/records.h"
#include "store/snapshot.h"
#include "store/values.h"

namespace store {

// Each change also names its actor: who asked for it (a token's id, "api-token", or "open"
// when the writes need no token).

// Records a release as the latest of its slot (POST /v1/publish): the tuple and the release
// are checked; the product name is trimmed, and an empty one means the default product; the
// product and the levels of its tree are created when missing.
struct Publish {
  PublishRequest request;
  std::string actor;
};
// Creates a product or sets its defaults (POST /v1/products): a blank name and a default
// channel outside the set are refused; an empty default leaves its field as it was.
struct UpsertProduct {
  std::string name, defaultBranch, defaultChannel;
  std::string actor;
};
// The same through the configuration endpoint (POST /v1/config?product=): any non-empty
// name; a channel outside the set is refused with a message that names no value.
struct ConfigureProduct {
  std::string name, defaultBranch, defaultChannel;
  std::string actor;
};
// Sets the vendor and the default product (POST /v1/config): a blank vendor, and a blank
// name or one that no product bears, leave their field as it was.
struct ConfigureManifest {
  std::string vendor, defaultProduct;
  std::string actor;
};
// Stages a release as its slot's rollout candidate (POST /v1/publish with "rollout"): checked
// as a publish; the slot's release stays, and a rollout the slot had is replaced (id is the
// new one's).
struct Stage {
  PublishRequest request;
  RolloutPlan plan;
  std::string id;
  std::string actor;
};
// Acts on a slot's rollout (POST /v1/rollout); refused with kind NotFound when it has none.
// Promote makes the candidate the slot's release as a Publish of it would, and ends the
// rollout; Cancel ends it and leaves the release.
struct SetRollout {
  enum class Action : uint8_t { Percent, Steps, Halt, Resume, Promote, Cancel };
  std::string product, branch, channel, arch, bit, os;
  Action action = Action::Percent;
  RolloutPlan plan;    // Percent, Steps
  std::string reason;  // Halt
  std::string actor;
};
// Puts an earlier release back into its slot (POST /v1/rollback), written as a publish of it
// would be (ending the slot's rollout): the release after history entry `to`, or with none,
// the newest of the slot's history that is not its current one. The product is resolved as a
// publish's.
struct Rollback {
  std::string product, branch, channel, arch, bit, os;
  std::optional<int64_t> to;
  std::string actor;
};
using Change = std::variant<Publish, UpsertProduct, ConfigureProduct, ConfigureManifest, Stage,
                            SetRollout, Rollback>;

// What a change does, in a word: "publish", "product", "config", "stage", "rollback", and for
// a SetRollout "rollout" (percent or steps), "halt", "resume", "promote", "cancel".
std::string_view kindOf(const Change& change);

// A snapshot being made: a copy of one, whose touched products and branches are copied
// again before they change; untouched ones stay shared with the original.
class Draft {
 public:
  explicit Draft(const Snapshot& base) : next_(base) {}
  // now stamps the rollouts the changes start or change.
  Draft(const Snapshot& base, json::Instant now)
      : next_(base), now_(base.history ? batchStamp(now, base) : now) {}

  // Applies change; a refusal leaves the draft as it was.
  [[nodiscard]] Result apply(const Change& change);
  // The snapshot with UpdatedAt = now (unless only rollouts changed) and the touched
  // branches' counts made again; with the history on, the applied changes' entries added,
  // stamped now (kept later than the state and the entries before, batchStamp).
  Snapshot finish(json::Instant now);

 private:
  Result apply(const Publish& c);
  Result apply(const UpsertProduct& c);
  Result apply(const ConfigureProduct& c);
  Result apply(const ConfigureManifest& c);
  Result apply(const Rollback& c);
  // The release into its slot of product name, the levels made when missing, as a publish
  // puts it (ending the slot's rollout).
  void place(std::string_view name, std::string_view branch, std::string_view channel,
             std::string_view arch, std::string_view bit, std::string_view os, Release release);
  Result apply(const Stage& c);
  Result apply(const SetRollout& c);
  // The draft's own copy of the rollouts, to change.
  RolloutMap& rollouts();
  // Ends the slot's rollout, if it has one.
  void endRollout(const SlotView& slot);
  // The product under name, created by the product-creation rule when missing or read as
  // null (with this default channel), as a copy of the draft's own.
  ProductNode& ensureProduct(std::string_view name, std::string_view channel);
  // A product's branch, created when missing, as a copy of the draft's own.
  BranchNode& branch(ProductNode& p, std::string_view name);
  template <class Node>
  Node& adopt(TextMap<std::shared_ptr<const Node>>& map,
              typename TextMap<std::shared_ptr<const Node>>::iterator it, std::string_view key,
              std::shared_ptr<Node> node);
  template <class Node>
  Node* owned(const TextMap<std::shared_ptr<const Node>>& map,
              typename TextMap<std::shared_ptr<const Node>>::const_iterator it) const;
  Result setDefaults(std::string_view name, std::string_view branch, std::string_view channel);

  Snapshot next_;
  std::unordered_set<const void*> own_;  // nodes this draft made, free to change
  std::vector<BranchNode*> touched_;
  std::vector<HistoryEntry> recorded_;  // the history's entries of the changes applied
  int64_t restored_ = 0;                // the entry the last rollback applied put back
  json::Instant now_;
  bool manifestTouched_ = false;  // by a change of the manifest (not of rollouts alone)
  bool rolloutsOwned_ = false;    // next_.rollouts is the draft's own copy
};

}  // namespace store
