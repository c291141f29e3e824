// Rollouts as etcd keys: a change of rollouts writes only their keys (and the manifest key),
// and a follower rebuilding what those keys touch reads the writer's rollouts.
#include <gtest/gtest.h>

#include "store/changes.h"
#include "store/etcd/state.h"

namespace etcd {
namespace {

using store::Snapshot;

// Replays ops on a copy of the keys, as etcd would, and notes each key in touched, as a follower
// does when it sees the change. Every key must be one the layout can parse, or rebuild would not
// know what to reread.
KeyMap applied(KeyMap keys, const std::vector<Op>& ops, Touched& touched, const Layout& layout) {
  for (const auto& op : ops) {
    if (auto* p = std::get_if<Put>(&op)) {
      keys[p->key] = p->value;
      EXPECT_TRUE(touched.note(layout, p->key));
    } else {
      const auto& d = std::get<DeleteRange>(op);
      // Only the single key is erased below, so a range delete would leave keys behind; this makes
      // such an operation fail the test.
      EXPECT_TRUE(d.rangeEnd.empty());
      keys.erase(d.key);
      EXPECT_TRUE(touched.note(layout, d.key));
    }
  }
  return keys;
}

// Copies the rollouts out of their nodes so that two snapshots compare by value; a rebuilt
// snapshot may hold equal rollouts in different nodes. No rollouts at all gives an empty map.
std::map<store::SlotKey, store::Rollout> rolloutsOf(const Snapshot& s) {
  std::map<store::SlotKey, store::Rollout> out;
  if (s.rollouts)
    for (const auto& [slot, node] : *s.rollouts) out.emplace(slot, node->rollout);
  return out;
}

TEST(RolloutKeys, StageAndEndRoundTripThroughTheirKeys) {
  const Layout layout;
  Snapshot before;
  before.Vendor = "V";
  store::PublishRequest req{"a/b", "1.x", "beta", "arm64", "64", "macos", {}};
  req.Release.Version = "3";
  req.Release.ReleasedAt = json::Instant{1700000000, 0, 0};
  req.Release.Assets.emplace().push_back({"https://x/m", "cd", 0, "", ""});
  store::Draft draft(before, json::Instant{1700000001, 5, 0});
  store::RolloutPlan plan{
      0, {{json::Instant{1700000100, 0, 0}, 1}, {json::Instant{1700000200, 0, 0}, 2550}}};
  ASSERT_TRUE(draft.apply(store::Change{store::Stage{req, plan, std::string(32, 'e'), "ops"}}));
  const Snapshot staged = draft.finish(json::Instant{1700000001, 5, 0});
  EXPECT_TRUE(staged.products.empty());  // the manifest is as it was
  EXPECT_EQ(staged.UpdatedAt, before.UpdatedAt);

  // The newer state comes first, then the one it is compared with.
  const auto ops = changesOf(layout, staged, before);
  EXPECT_EQ(ops.size(), 2u);  // the manifest key and the rollout's
  Touched touched;
  const KeyMap keys = applied(keysOf(layout, before), ops, touched, layout);
  // Applying the changes must give the same keys as writing the whole staged state afresh.
  EXPECT_EQ(keys, keysOf(layout, staged));
  EXPECT_TRUE(keys.contains(layout.rolloutKey({"a/b", "1.x", "beta", "arm64", "64", "macos"})));
  auto read = rebuild(layout, keys, before, touched);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(rolloutsOf(*read), rolloutsOf(staged));
  // Two empty maps would also compare equal above, so the count proves that the rollout was really
  // read back.
  ASSERT_EQ(rolloutsOf(*read).size(), 1u);

  // The cancel starts from the state read back, not from staged, so it also shows that a rebuilt
  // rollout can be found and ended.
  store::Draft cancel(*read, json::Instant{1700000002, 0, 0});
  ASSERT_TRUE(cancel.apply(store::Change{store::SetRollout{"a/b",
                                                           "1.x",
                                                           "beta",
                                                           "arm64",
                                                           "64",
                                                           "macos",
                                                           store::SetRollout::Action::Cancel,
                                                           {},
                                                           "",
                                                           "ops"}}));
  const Snapshot ended = cancel.finish(json::Instant{1700000002, 0, 0});
  Touched again;
  const KeyMap after = applied(keys, changesOf(layout, ended, *read), again, layout);
  auto back = rebuild(layout, after, *read, again);
  ASSERT_TRUE(back) << back.error().message;
  // Once the last rollout is gone the pointer is null, not an empty map, as in a state that never
  // had one.
  EXPECT_EQ(back->rollouts, nullptr);
}

TEST(RolloutKeys, AValueThatDoesNotReadIsLeftOut) {
  const Layout layout;
  KeyMap keys = keysOf(layout, Snapshot{});
  const std::string bad = layout.rolloutKey({"P", "1.x", "stable", "amd64", "64", "linux"});
  // This is valid JSON but not a readable rollout, so the refusal comes from its content, not its
  // syntax.
  keys[bad] = R"({"id":"short"})";
  Skipped skipped;
  auto s = stateOf(layout, keys, &skipped);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->rollouts, nullptr);
  // The key is reported by name while the read as a whole still succeeds, so one bad rollout
  // doesn't keep the state from loading.
  EXPECT_EQ(skipped, Skipped{bad});
}

}  // namespace
}  // namespace etcd
