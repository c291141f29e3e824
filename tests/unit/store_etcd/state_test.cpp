#include "store/etcd/state.h"

#include <gtest/gtest.h>

#include "store/changes.h"
#include "store/records_json.h"

namespace etcd {
namespace {

using store::Snapshot;

// Null and empty levels at every depth, a product read as null, one whose tree is null, names
// that need encoding, a release with every member.
constexpr std::string_view kManifest = R"({
  "vendor": "V", "updated_at": "2025-01-02T03:04:05.123456789+02:00", "default_product": "a/b",
  "products": {
    "a/b": {"product": "a/b", "default_branch": "", "default_channel": "stable", "releases": {
      "": {"stable": {"amd64": {"64": {"linux": {"version": "1", "build": "b7",
        "released_at": "2025-01-01T00:00:00Z", "notes_url": "https://n", "channel": "stable",
        "assets": [{"url": "https://x/a", "sha256": "ab", "size_bytes": 3,
                    "signature_url": "https://x/s", "content_type": "application/zip"}],
        "meta": {"k": "v"}}, "windows": {"version": "2", "released_at": "2025-01-01T00:00:00Z",
        "assets": null}}, "32": null, "16": {}}, "arm64": null, "386": {}},
        "beta": null, "rc": {}},
      "nullbranch": null, "emptybranch": {}}},
    "gone": null,
    "noTree": {"product": "other name", "releases": null}
  }})";

Snapshot loaded() {
  store::MultiManifest m;
  EXPECT_TRUE(store::fromJSON(kManifest, m, false));
  return Snapshot::fromManifest(std::move(m));
}

std::string bytes(const Snapshot& s) { return store::toJSON(s, true); }

// What keys become after ops.
KeyMap applied(KeyMap keys, const std::vector<Op>& ops) {
  for (const auto& op : ops) {
    if (auto* p = std::get_if<Put>(&op)) {
      keys[p->key] = p->value;
    } else {
      const auto& d = std::get<DeleteRange>(op);
      if (d.rangeEnd.empty())
        keys.erase(d.key);
      else
        keys.erase(keys.lower_bound(d.key), keys.lower_bound(d.rangeEnd));
    }
  }
  return keys;
}

TEST(StateTest, KeysHoldTheWholeStateAndReadBackToTheSameBytes) {
  const Layout layout;
  const Snapshot s = loaded();
  const KeyMap keys = keysOf(layout, s);
  EXPECT_TRUE(keys.contains(layout.productKey("gone")));
  EXPECT_TRUE(keys.contains(layout.levelKey({"a/b", {"", "stable", "amd64", "16"}})));
  EXPECT_EQ(keys.at(layout.levelKey({"a/b", {"nullbranch"}})), "null");
  auto back = stateOf(layout, keys);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(bytes(*back), bytes(s));
}

// A writer's changes, as puts and deletes, turn the keys of the state before into those of
// the state after; a reader rebuilding only what they touched gets the writer's bytes.
TEST(StateTest, ChangesOfADraftReplayOnTheKeysAndRebuildTheSameState) {
  const Layout layout;
  const Snapshot before = loaded();
  store::Draft draft(before);
  // Into a branch read as null: its level key goes.
  store::PublishRequest req{"a/b", "nullbranch", "beta", "arm64", "64", "macos", {}};
  req.Release.Version = "3";
  req.Release.ReleasedAt = json::Instant{1700000000, 0, 0};
  req.Release.Assets.emplace().push_back({"https://x/m", "cd", 0, "", ""});
  const store::Change changes[] = {
      store::Publish{req},
      store::UpsertProduct{"new one", "main", "rc"},
      store::ConfigureManifest{"V2", "noTree"},
  };
  for (const auto& c : changes) {
    auto r = draft.apply(c);
    ASSERT_TRUE(r) << r.error().message;
  }
  const Snapshot after = draft.finish(json::Instant{1700000001, 0, 0});

  const auto ops = changesOf(layout, after, before);
  const KeyMap keys = applied(keysOf(layout, before), ops);
  EXPECT_EQ(keys, keysOf(layout, after));
  EXPECT_LT(ops.size(), 10u);  // only what the changes touched

  Touched touched;
  for (const auto& op : ops) {
    const std::string& key =
        std::holds_alternative<Put>(op) ? std::get<Put>(op).key : std::get<DeleteRange>(op).key;
    EXPECT_TRUE(touched.note(layout, key));
  }
  auto rebuilt = rebuild(layout, keys, before, touched);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message;
  EXPECT_EQ(bytes(*rebuilt), bytes(after));
  // Untouched products stay shared.
  EXPECT_EQ(rebuilt->products.at("gone"), before.products.at("gone"));
}

TEST(StateTest, KeysThatDoNotReadAreRefused) {
  const Layout layout;
  KeyMap keys = keysOf(layout, loaded());
  EXPECT_TRUE(stateOf(layout, keys));
  KeyMap noManifest = keys;
  noManifest.erase(layout.manifestKey());
  EXPECT_FALSE(stateOf(layout, noManifest));
  KeyMap badSlot = keys;
  badSlot[layout.slotKey({"a/b", "", "stable", "amd64", "64", "linux"})] = "{";
  EXPECT_FALSE(stateOf(layout, badSlot));
  KeyMap badLevel = keys;
  badLevel[layout.levelKey({"a/b", {"nullbranch"}})] = "[]";
  EXPECT_FALSE(stateOf(layout, badLevel));
}

}  // namespace
}  // namespace etcd
