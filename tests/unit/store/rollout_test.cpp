/*
 * Checks staged rollouts from their arithmetic up to the files on disk. The first tests call the
 * functions for buckets, percentages and steps with fixed inputs. The later ones drive a Store
 * over the file backend in a temporary directory: request and act build the changes, applyNow
 * applies them, and rolloutOf and versionOf read the outcome from the current snapshot. A test
 * that reopens a store resets the old one first, so that what it then sees comes from the files
 * and not from memory.
 */
#include "store/rollout.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "process.h"
#include "store/backend.h"
#include "store/branch_text.h"
#include "store/records_json.h"
#include "store/rollout_file.h"
#include "store/store.h"
#include "store_state.h"

namespace store {
namespace {

using support::applyNow;
using support::readFile;
using support::TempDir;
namespace fs = std::filesystem;

// The buckets were computed apart from this code, by Python's hashlib:
//   def bucket(client, rid):
//       d = hashlib.sha256(client.encode() + b"\n" + rid.encode()).digest()
//       return int.from_bytes(d[:4], "big") % 10000
TEST(Rollout, BucketsMatchAnIndependentComputation) {
  constexpr std::string_view a = "0123456789abcdef0123456789abcdef";
  constexpr std::string_view b = "f4d70b40d9a0d20c0f403b5d949ca5ad";
  const std::string longest(128, 'Z');
  struct Case {
    std::string_view client, id;
    // In 0 to 9999. The id is hashed too, so a client's place differs between ids: "a" has 7843
    // under the first and 820 under the second.
    uint32_t bucket;
  } cases[] = {
      {"a", a, 7843},
      {"client-1", a, 8169},
      {"host.example.com", a, 8715},
      {" spaced id ", a, 3487},
      {"~!@#$%^&*()", a, 4313},
      {longest, a, 8685},
      {"a", b, 820},
      {"client-1", b, 1809},
  };
  for (const Case& c : cases) EXPECT_EQ(bucketOf(c.client, c.id), c.bucket) << c.client;
}

TEST(Rollout, PercentagesAreExactHundredths) {
  struct Case {
    std::string_view literal;
    // The percentage times 100, from 0 to 10000, or none when the number is out of range or finer
    // than a hundredth. The value decides, not the spelling: "12.340" is 1234 and "15e-1" is 150,
    // while "100.001" is refused.
    std::optional<int64_t> hundredths;
  } cases[] = {
      {"10", 1000},      {"10.5", 1050},   {"0.01", 1},         {"100", 10000},
      {"100.00", 10000}, {"12.340", 1234}, {"1e1", 1000},       {"15e-1", 150},
      {"0", 0},          {"-0", 0},        {"0.0e5", 0},        {"100.001", {}},
      {"100.01", {}},    {"-1", {}},       {"0.001", {}},       {"1e3", {}},
      {"101", {}},       {"-0.5", {}},     {"1e-99999999", {}}, {"99999999999999999999", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(hundredthsOf(c.literal), c.hundredths) << c.literal;
  // Formatting and parsing must undo each other, the two ends of the range included.
  for (int64_t n : {0, 1, 10, 99, 100, 1050, 1234, 9999, 10000})
    EXPECT_EQ(hundredthsOf(percentText(n)), n) << percentText(n);
  EXPECT_EQ(percentText(1250), "12.5");
  EXPECT_EQ(percentText(1), "0.01");
}

// Dereferences the parse unchecked, so it takes only text known to be valid RFC 3339.
json::Instant at(std::string_view text) { return *json::parseRFC3339(text); }

TEST(Rollout, StepsTakeEffectAtTheirTime) {
  Rollout r;
  // Step values are hundredths of a percent: 1 percent from the first day, 50 from the second. A
  // step holds from its very instant until the next one starts.
  r.Plan.Steps = {{at("2026-01-01T00:00:00Z"), 100}, {at("2026-01-02T00:00:00Z"), 5000}};
  EXPECT_EQ(r.percentAt(at("2025-12-31T23:59:59Z")), 0);  // before the first step
  EXPECT_EQ(r.percentAt(at("2026-01-01T00:00:00Z")), 100);
  EXPECT_EQ(r.percentAt(at("2026-01-01T23:59:59.9Z")), 100);
  EXPECT_EQ(r.percentAt(at("2026-01-03T00:00:00Z")), 5000);
  // A bucket is reached when it is below the percentage in force: 100 hundredths reach buckets 0
  // to 99, which is 1 percent of 10000.
  EXPECT_TRUE(r.reaches(99, at("2026-01-01T12:00:00Z")));
  EXPECT_FALSE(r.reaches(100, at("2026-01-01T12:00:00Z")));
  r.Halted = true;
  // A halt overrides the plan: bucket 0 would be reached at 5000.
  EXPECT_FALSE(r.reaches(0, at("2026-01-03T00:00:00Z")));
}

// A release for the one slot that all the store tests here use. The version is set before the URL
// is built from it, so two versions also differ in their asset. An empty version makes a release
// that the store refuses.
PublishRequest request(std::string version) {
  PublishRequest p{"P", "1.x", "stable", "amd64", "64", "linux", {}};
  p.Release.Version = std::move(version);
  p.Release.ReleasedAt = at("2025-10-15T12:00:00Z");
  p.Release.Assets.emplace().push_back(Asset{"https://x/" + p.Release.Version, "abc"});
  return p;
}

// An action on the slot that request fills. The plan and the reason start empty, and the caller
// sets the one its action needs.
SetRollout act(SetRollout::Action a) {
  SetRollout s{"P", "1.x", "stable", "amd64", "64", "linux", a, {}, "", "ops"};
  return s;
}

// A store over the file backend with rollouts, opened.
std::unique_ptr<Store> openStore(const fs::path& path) {
  auto st =
      std::make_unique<Store>(fileBackend(path, false, &json::Instant::nowUTC, true), "V", "P");
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
  // that returns one.
  EXPECT_TRUE(st->open());
  return st;
}

// Gives a pointer into the snapshot's node, or null without a rollout. It owns nothing, so a value
// needed after a change or a restart must be copied.
const Rollout* rolloutOf(const Store& st) {
  const RolloutNode* n = st.snapshot()->rollout({"P", "1.x", "stable", "amd64", "64", "linux"});
  return n != nullptr ? &n->rollout : nullptr;
}

// An empty slot gives "", which no expected version equals.
std::string versionOf(const Store& st) {
  auto r = releaseOf(st.snapshot()->latest("P", "1.x", "stable", "amd64", "64", "linux"));
  return r ? r->Version : "";
}

TEST(Rollout, TheManifestFileChangesOnlyWhenAReleaseBecomesTheSlots) {
  TempDir t{"rollout-test"};
  const fs::path manifest = t / "m.json", rollouts = t / "m.json.rollouts.json";
  auto st = openStore(manifest);
  ASSERT_TRUE(applyNow(*st, Publish{request("1"), "ops"}));
  // Kept as bytes, so that a rewrite with the same records but a new update time would show as
  // well.
  const std::string first = readFile(manifest);

  ASSERT_TRUE(applyNow(*st, Stage{request("2"), {1000, {}}, std::string(32, 'a'), "ops"}));
  auto percent = act(SetRollout::Action::Percent);
  percent.plan.Percent = 2550;
  ASSERT_TRUE(applyNow(*st, percent));
  auto halt = act(SetRollout::Action::Halt);
  halt.reason = "crashes on start";
  ASSERT_TRUE(applyNow(*st, halt));
  EXPECT_EQ(readFile(manifest), first);
  ASSERT_NE(rolloutOf(*st), nullptr);
  // Halting leaves the plan as the percent action set it, at 25.5 percent.
  EXPECT_EQ(rolloutOf(*st)->Plan.Percent, 2550);
  EXPECT_EQ(rolloutOf(*st)->Candidate.ChannelHint, "stable");  // as a publish stores it

  // A restart keeps it, exactly.
  const Rollout kept = *rolloutOf(*st);
  st.reset();
  st = openStore(manifest);
  ASSERT_NE(rolloutOf(*st), nullptr);
  EXPECT_EQ(*rolloutOf(*st), kept);

  // Cancel: the rollout goes, the manifest's bytes stay.
  ASSERT_TRUE(applyNow(*st, act(SetRollout::Action::Cancel)));
  EXPECT_EQ(rolloutOf(*st), nullptr);
  EXPECT_EQ(readFile(manifest), first);
  // The rollouts file stays, with an empty list in place of the cancelled entry.
  EXPECT_NE(readFile(rollouts).find("\"rollouts\": []"), std::string::npos);

  // Promote: the candidate becomes the release as a publish of it would make it.
  ASSERT_TRUE(applyNow(*st, Stage{request("3"), {500, {}}, std::string(32, 'b'), "ops"}));
  ASSERT_TRUE(applyNow(*st, act(SetRollout::Action::Promote)));
  EXPECT_EQ(rolloutOf(*st), nullptr);
  EXPECT_EQ(versionOf(*st), "3");
  EXPECT_NE(readFile(manifest), first);
  TempDir u{"rollout-test"};
  // The reference is a store without rollouts that publishes the same release directly. Only the
  // release's JSON is compared, as the files also hold their own update times.
  Store plain((u / "m.json"), "V", "P");
  ASSERT_TRUE(applyNow(plain, Publish{request("3"), "ops"}));
  EXPECT_EQ(releaseJSON(st->snapshot()->latest("P", "1.x", "stable", "amd64", "64", "linux")),
            releaseJSON(plain.snapshot()->latest("P", "1.x", "stable", "amd64", "64", "linux")));
}

TEST(Rollout, RefusalsChangeNothing) {
  TempDir t{"rollout-test"};
  auto st = openStore(t / "m.json");
  auto none = applyNow(*st, act(SetRollout::Action::Resume));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, error::Kind::NotFound);
  EXPECT_EQ(none.error().message, "no rollout for P/1.x/stable/amd64/64/linux");

  ASSERT_TRUE(applyNow(*st, Stage{request("2"), {1000, {}}, std::string(32, 'a'), "ops"}));
  // Snapshots are compared by pointer, which shows that no new one was made at all. Holding this
  // one also keeps its address from being used again.
  const auto before = st->snapshot();
  // Each of the three breaks one rule: a halt reason of spaces only, percentages that fall from
  // 500 to 100, and times that run backwards although the percentages rise.
  auto blank = act(SetRollout::Action::Halt);
  blank.reason = "  ";
  auto down = act(SetRollout::Action::Steps);
  down.plan.Steps = {{at("2026-01-01T00:00:00Z"), 500}, {at("2026-01-02T00:00:00Z"), 100}};
  auto early = act(SetRollout::Action::Steps);
  early.plan.Steps = {{at("2026-01-02T00:00:00Z"), 100}, {at("2026-01-01T00:00:00Z"), 500}};
  for (const auto& c : {blank, down, early}) EXPECT_FALSE(applyNow(*st, c));
  EXPECT_EQ(st->snapshot(), before);
  // Staging checks the release as a publish does, and its refusal leaves the rollout of "2" in
  // place.
  auto bad = request("");
  EXPECT_FALSE(applyNow(*st, Stage{bad, {1000, {}}, std::string(32, 'c'), "ops"}));
  EXPECT_EQ(st->snapshot(), before);
}

// A publish ends the slot's rollout. A crash after the manifest was written and before the
// rollouts file was leaves the ended rollout in that file: opening drops it.
TEST(Rollout, APublishEndsTheRolloutAlsoAcrossACrashBetweenTheFiles) {
  TempDir t{"rollout-test"};
  const fs::path manifest = t / "m.json", rollouts = t / "m.json.rollouts.json";
  auto st = openStore(manifest);
  ASSERT_TRUE(applyNow(*st, Publish{request("1"), "ops"}));
  ASSERT_TRUE(applyNow(*st, Stage{request("2"), {1000, {}}, std::string(32, 'a'), "ops"}));
  // Taken between the stage and the publish, this is the file's content with the rollout of "2"
  // still running.
  const std::string staged = readFile(rollouts);
  ASSERT_TRUE(applyNow(*st, Publish{request("4"), "ops"}));
  EXPECT_EQ(rolloutOf(*st), nullptr);
  st.reset();

  support::writeFile(rollouts, staged);  // the rollouts file as the crash left it
  st = openStore(manifest);
  // The manifest decides: the release is the published "4", not the staged "2".
  EXPECT_EQ(versionOf(*st), "4");
  EXPECT_EQ(rolloutOf(*st), nullptr);
}

TEST(Rollout, AFileThatDoesNotReadStopsTheOpen) {
  TempDir t{"rollout-test"};
  support::writeFile(t / "m.json.rollouts.json", R"({"rollouts":[{"product":"P"}]})");
  // Built directly because openStore expects the open to succeed. There is no manifest here, so
  // the error can only come from the rollouts file, whose entry has nothing but a product.
  Store st(fileBackend(t / "m.json", false, &json::Instant::nowUTC, true), "V", "P");
  auto opened = st.open();
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message.find("m.json.rollouts.json: "), std::string::npos);
}

}  // namespace
}  // namespace store
