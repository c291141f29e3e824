#include "store/etcd/state.h"

#include <gtest/gtest.h>

#include "json/writer.h"
#include "store/change_history.h"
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

  // A follower that keeps only the state before and the changes since reads the same.
  Pending pending;
  for (const auto& op : ops) {
    if (const auto* put = std::get_if<Put>(&op))
      pending[put->key] = put->value;
    else
      pending[std::get<DeleteRange>(op).key] = std::nullopt;
  }
  auto followed = rebuild(layout, keysFor(layout, before, touched, pending), before, touched);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(bytes(*followed), bytes(after));
}

// The history's entries go to keys of their own in the change's operations: each write puts
// what it added and deletes what it dropped beyond the count kept, seqs follow the revision
// the change was applied to, and a follower reads the same entries back.
TEST(StateTest, HistoryEntriesFollowTheirChangesThroughTheKeys) {
  const Layout layout(std::string(kDefaultPrefix), 2);
  auto empty = std::make_shared<store::History>();
  empty->keep = 2;
  empty->seqByRevision = true;
  auto first = std::make_shared<Snapshot>(loaded());
  first->history = empty;
  first->revision = 7;
  std::shared_ptr<const Snapshot> state = first;
  KeyMap keys = keysOf(layout, *state);
  for (int v = 1; v <= 3; ++v) {
    store::Draft draft(*state);
    store::PublishRequest req{"a/b", "1.x", "stable", "amd64", "64", "linux", {}};
    req.Release.Version = std::to_string(v);
    req.Release.ReleasedAt = json::Instant{1700000000, 0, 0};
    req.Release.Assets.emplace().push_back({"https://x/m", "cd", 0, "", ""});
    ASSERT_TRUE(draft.apply(store::Change{store::Publish{req, "ci"}}));
    ASSERT_TRUE(
        draft.apply(store::Change{store::ConfigureManifest{"V" + std::to_string(v), "", "ops"}}));
    auto next = std::make_shared<Snapshot>(draft.finish(json::Instant{1700000000 + v, 0, 0}));
    EXPECT_EQ(next->history->added.front()->seq, state->revision * store::kSeqsPerRevision + 1);
    EXPECT_EQ(next->history->added.back()->seq, state->revision * store::kSeqsPerRevision + 2);
    keys = applied(keys, changesOf(layout, *next, *state));
    EXPECT_EQ(keys, keysOf(layout, *next));
    next->revision = state->revision + 3;  // other keys of the cluster moved it on too
    state = std::move(next);
  }
  Touched touched;
  size_t entries = 0;
  for (const auto& [key, value] : keys) {
    if (!key.starts_with(layout.historyPrefix())) continue;
    ++entries;
    EXPECT_TRUE(touched.note(layout, key)) << key;
  }
  EXPECT_EQ(entries, 4u);  // two for the slot, two for the settings
  auto read = rebuild(layout, keys, *first, touched);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(read->history);
  const auto ours = state->history->since(0), theirs = read->history->since(0);
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(theirs[i]->seq, ours[i]->seq);
    EXPECT_EQ(theirs[i]->actor, ours[i]->actor);
    EXPECT_EQ(theirs[i]->after, ours[i]->after);
  }
}

// The same entries, in the same order, and the same counts.
void expectSameHistory(const store::History& got, const store::History& want) {
  const auto a = got.since(0), b = want.since(0);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i]->seq, b[i]->seq);
    EXPECT_EQ(a[i]->actor, b[i]->actor);
    EXPECT_EQ(a[i]->after, b[i]->after);
  }
  EXPECT_EQ(got.entries, want.entries);
  EXPECT_EQ(got.lastSeq, want.lastSeq);
  EXPECT_EQ(got.subjects.size(), want.subjects.size());
}

// A follower reads only the entries a change put or deleted, on the history it holds: the
// writer's history after each change, and what a whole read of the keys gives once keys
// beside the service rewrite one entry and delete another.
TEST(StateTest, AFollowerReadsOnlyTheEntriesThatChanged) {
  const Layout layout(std::string(kDefaultPrefix), 2);
  auto first = std::make_shared<Snapshot>(loaded());
  auto empty = std::make_shared<store::History>();
  empty->keep = 2;
  empty->seqByRevision = true;
  first->history = empty;
  first->revision = 7;
  std::shared_ptr<const Snapshot> state = first, followed = first;
  KeyMap keys = keysOf(layout, *state);
  auto follow = [&](const std::vector<Op>& ops) {
    Touched touched;
    Pending pending;
    for (const auto& op : ops) {
      if (const auto* put = std::get_if<Put>(&op)) {
        touched.note(layout, put->key);
        pending[put->key] = put->value;
      } else {
        touched.note(layout, std::get<DeleteRange>(op).key);
        pending[std::get<DeleteRange>(op).key] = std::nullopt;
      }
    }
    keys = applied(keys, ops);
    auto next = rebuild(layout, keysFor(layout, *followed, touched, pending), *followed, touched);
    EXPECT_TRUE(next) << next.error().message;
    followed = std::make_shared<const Snapshot>(std::move(*next));
  };
  for (int v = 1; v <= 4; ++v) {
    store::Draft draft(*state);
    store::PublishRequest req{"a/b", "1.x", "stable", "amd64", "64", v % 2 ? "linux" : "windows",
                              {}};
    req.Release.Version = std::to_string(v);
    req.Release.ReleasedAt = json::Instant{1700000000, 0, 0};
    req.Release.Assets.emplace().push_back({"https://x/m", "cd", 0, "", ""});
    ASSERT_TRUE(draft.apply(store::Change{store::Publish{req, "ci"}}));
    auto next = std::make_shared<Snapshot>(draft.finish(json::Instant{1700000000 + v, 0, 0}));
    ASSERT_NO_FATAL_FAILURE(follow(changesOf(layout, *next, *state)));
    expectSameHistory(*followed->history, *next->history);
    next->revision = state->revision + 1;
    state = std::move(next);
  }
  const auto kept = state->history->since(0);
  ASSERT_EQ(kept.size(), 4u);
  store::HistoryEntry rewritten = *kept[0];
  rewritten.actor = "beside";
  std::string value;
  json::Writer w(value, false);
  store::write(w, rewritten);
  ASSERT_NO_FATAL_FAILURE(follow({Put{layout.historyKey(kept[0]->seq), value},
                                  DeleteRange{layout.historyKey(kept[2]->seq), {}},
                                  Put{layout.manifestKey(), keys.at(layout.manifestKey())}}));
  auto whole = stateOf(layout, keys);
  ASSERT_TRUE(whole) << whole.error().message;
  expectSameHistory(*followed->history, *whole->history);
  EXPECT_EQ(followed->history->find(kept[0]->seq)->actor, "beside");
  EXPECT_FALSE(followed->history->find(kept[2]->seq));
}

// Remembered requests go to keys of their own and back: added and dropped ones are the only
// keys a change of them writes, and a reader's table is the writer's.
TEST(StateTest, RememberedRequestsRoundTripThroughTheirKeys) {
  const Layout layout;
  const Snapshot before = loaded();
  Snapshot after = before;
  after.remembered = std::make_shared<store::RememberedMap>(
      store::RememberedMap{{"aa", {"f1", 100}}, {"bb", {"f2", 200}}});
  const KeyMap keys = keysOf(layout, before);
  const KeyMap next = applied(keys, changesOf(layout, after, before));
  EXPECT_EQ(next.size(), keys.size() + 2);
  EXPECT_TRUE(next.contains(layout.rememberedKey("aa")));
  Touched touched;
  for (const auto& [key, value] : next) {
    if (!keys.contains(key)) {
      EXPECT_TRUE(touched.note(layout, key)) << key;
    }
  }
  auto read = rebuild(layout, next, before, touched);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(read->remembered);
  EXPECT_EQ(*read->remembered, *after.remembered);

  Snapshot pruned = after;
  pruned.remembered =
      std::make_shared<store::RememberedMap>(store::RememberedMap{{"bb", {"f2", 200}}});
  EXPECT_EQ(applied(next, changesOf(layout, pruned, after)).count(layout.rememberedKey("aa")), 0u);
}

// A missing or unreadable manifest key is refused; any other key that does not read is left
// out and named, and the rest of the state reads as before.
TEST(StateTest, KeysThatDoNotReadAreSkippedAndNamed) {
  const Layout layout;
  const KeyMap keys = keysOf(layout, loaded());
  const std::string whole = bytes(*stateOf(layout, keys));
  for (const char* bad : {"{", "[]"}) {
    KeyMap broken = keys;
    broken[layout.manifestKey()] = bad;
    EXPECT_FALSE(stateOf(layout, broken));
  }
  KeyMap noManifest = keys;
  noManifest.erase(layout.manifestKey());
  EXPECT_FALSE(stateOf(layout, noManifest));

  const std::string slot = layout.slotKey({"a/b", "", "stable", "amd64", "64", "linux"});
  const std::string level = layout.levelKey({"a/b", {"nullbranch"}});
  // A key no branch read reaches (product "a", which has no record) is not named.
  const std::string unreached = layout.prefix() + "releases/a/b/1.x/junk";
  struct Case {
    std::string key, value;
    bool sameState;  // the key stood for nothing, so the rest reads as before
  };
  for (const Case& k : {Case{slot, "{", false}, Case{level, "[]", false},
                        Case{layout.slotsPrefix("a/b") + "~/junk", "{}", true},
                        Case{unreached, "{}", true}, Case{layout.productKey("zzz"), "[1]", true}}) {
    SCOPED_TRACE(k.key);
    KeyMap broken = keys;
    broken[k.key] = k.value;
    Skipped skipped;
    auto s = stateOf(layout, broken, &skipped);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(bytes(*s) == whole, k.sameState);
    EXPECT_EQ(skipped, k.key == unreached ? Skipped{} : Skipped{k.key});
  }
}

}  // namespace
}  // namespace etcd
