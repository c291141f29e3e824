// The change history against the real binary: who changed what, rollback to an earlier
// release, what is kept across restarts, the refusals, and SIGKILL between the history's
// write and the manifest's.
#include "store/change_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "harness.h"
#include "json/instant.h"
#include "json/reader.h"
#include "store/records_json.h"
#include "tokens_file.h"

namespace itest {
namespace {

namespace fs = std::filesystem;

std::string publishBody(const std::string& os, const std::string& version,
                        const std::string& product = "P") {
  return R"({"product":")" + product + R"(","branch":"1.x","channel":"stable","arch":"amd64",)" +
         R"("bit":"64","os":")" + os + R"(","release":{"version":")" + version +
         R"(","released_at":"2025-10-15T12:34:56+02:00","notes_url":"https://e.com/n",)" +
         R"("meta":{"b":"2","a":"1"},)" +
         R"("assets":[{"url":"https://e.com/a.zip","sha256":"ab12","size_bytes":7}]}})";
}

std::string slotOf(const std::string& os) {
  return R"("product":"P","branch":"1.x","channel":"stable","arch":"amd64","bit":"64","os":")" +
         os + "\"";
}

const std::string kLinux = "/v1/latest/P/1.x/stable/amd64/64/linux";

struct Page {
  std::vector<store::HistoryEntry> entries;
  std::optional<int64_t> nextBefore;
};

Page pageOf(const Response& r) {
  Page page;
  auto doc = json::parse(r.body);
  EXPECT_TRUE(doc) << r.body;
  if (!doc) return page;
  for (auto m : doc->root().members()) {
    if (m.key == "next_before" && !m.value.isNull())
      page.nextBefore = std::stoll(std::string(m.value.text()));
    if (m.key != "entries") continue;
    for (json::Value v : m.value.elements()) {
      json::Decoder d(true);
      EXPECT_TRUE(store::read(d, v, page.entries.emplace_back(), "")) << r.body;
    }
  }
  return page;
}

Page history(Agent& a, const std::string& query = "", const std::vector<std::string>& h = {}) {
  Response r = a.get("/v1/history" + query, h);
  EXPECT_EQ(r.status, 200) << r.body;
  return pageOf(r);
}

std::string versionOf(const std::string& releaseJSON) {
  store::Release r;
  if (releaseJSON == "null" || !store::fromJSON(releaseJSON, r, false)) return "";
  return r.Version;
}

std::vector<std::string> bearer(const std::string& secret) {
  return {"Authorization: Bearer " + secret};
}

Agent::Options historyOn(std::map<std::string, std::string> env = {}) {
  Agent::Options o;
  o.env = std::move(env);
  o.env["HISTORY"] = "1";
  return o;
}

TEST(ChangeHistory, NamesEachActorWithTheReleaseBeforeAndAfter) {
  using support::tokenEntry;
  const std::string kA = "secret-a-0123456789", kB = "secret-b-0123456789",
                    kC = "secret-c-0123456789", kPublishOnly = "secret-p-0123456789";
  support::TempDir tokens;
  writeFile(
      tokens.path() + "/tokens.json",
      support::tokensFile({tokenEntry("ci-a", kA), tokenEntry("ci-b", kB), tokenEntry("ci-c", kC),
                           tokenEntry("writer", kPublishOnly, R"(,"actions":["publish"])")}));
  Agent a(historyOn({{"TOKENS_FILE", tokens.path() + "/tokens.json"}}));
  ASSERT_TRUE(a.start()) << a.stderrText();
  const std::vector<std::pair<std::string, std::string>> publishes = {
      {kA, "1.0"}, {kB, "1.1"}, {kC, "1.2"}};
  for (const auto& [secret, version] : publishes)
    ASSERT_EQ(a.post("/v1/publish", publishBody("linux", version), bearer(secret)).status, 200);
  ASSERT_EQ(a.post("/v1/config?product=P", R"({"default_branch":"1.x"})", bearer(kA)).status, 200);

  // Reading wants a token with the read action once tokens are configured.
  EXPECT_EQ(a.get("/v1/history?product=P").status, 401);
  EXPECT_EQ(a.get("/v1/history?product=P", bearer(kPublishOnly)).status, 403);

  Page page = history(a, "?product=P&os=linux", bearer(kA));
  ASSERT_EQ(page.entries.size(), 3u);
  EXPECT_FALSE(page.nextBefore);
  const std::vector<std::array<std::string, 3>> want = {
      {"ci-c", "1.1", "1.2"}, {"ci-b", "1.0", "1.1"}, {"ci-a", "", "1.0"}};
  for (size_t i = 0; i < want.size(); ++i) {
    const store::HistoryEntry& e = page.entries[i];
    EXPECT_EQ(e.actor, want[i][0]);
    EXPECT_EQ(e.action, "publish");
    EXPECT_EQ(versionOf(e.before), want[i][1]);
    EXPECT_EQ(versionOf(e.after), want[i][2]);
    EXPECT_EQ(e.branch + e.channel + e.arch + e.bit + e.os, "1.xstableamd6464linux");
    EXPECT_TRUE(e.applied);
    if (i > 0) {
      EXPECT_LT(e.seq, page.entries[i - 1].seq);
    }
  }

  // The product's own entries come with its slots' unless a slot string filters them out.
  page = history(a, "?product=P&action=config", bearer(kA));
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0].after,
            R"({"product":"P","default_branch":"1.x","default_channel":"stable"})");
  EXPECT_EQ(page.entries[0].os, "");

  // Paging: newest first, next_before continues where the page ended.
  page = history(a, "?limit=2", bearer(kA));
  ASSERT_EQ(page.entries.size(), 2u);
  ASSERT_TRUE(page.nextBefore);
  Page rest = history(a, "?limit=2&before=" + std::to_string(*page.nextBefore), bearer(kA));
  ASSERT_EQ(rest.entries.size(), 2u);
  EXPECT_EQ(rest.entries[0].seq, *page.nextBefore - 1);
  EXPECT_FALSE(rest.nextBefore);
  EXPECT_EQ(a.sanitizerReport(), "");
}

// The slot's texts filter a product's entries, the leading ones as the range searched and
// the others one by one: each query finds the entries of exactly the slots it names.
TEST(ChangeHistory, SlotTextsFilterTheProductsEntries) {
  Agent a(historyOn());
  ASSERT_TRUE(a.start()) << a.stderrText();
  auto onBranch = [](std::string body, const std::string& branch) {
    return body.replace(body.find("\"1.x\""), 5, "\"" + branch + "\"");
  };
  for (const std::string branch : {"1.x", "1.x.1", "2.x"})
    for (const std::string os : {"linux", "windows"})
      ASSERT_EQ(a.post("/v1/publish", onBranch(publishBody(os, "1.0"), branch)).status, 200);
  ASSERT_EQ(a.post("/v1/publish", publishBody("linux", "1.0", "Q")).status, 200);
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"",
       {"1.x.1/windows", "1.x.1/linux", "1.x/windows", "1.x/linux", "2.x/windows", "2.x/linux"}},
      {"&branch=1.x", {"1.x/windows", "1.x/linux"}},
      {"&branch=1.x&channel=stable&arch=amd64&bit=64&os=linux", {"1.x/linux"}},
      {"&branch=2.x&os=windows", {"2.x/windows"}},
      {"&channel=stable&os=linux", {"1.x.1/linux", "1.x/linux", "2.x/linux"}},
      {"&branch=1.x&channel=beta", {}},
      {"&branch=3.x", {}},
  };
  for (const auto& [query, want] : cases) {
    std::vector<std::string> got;
    for (const store::HistoryEntry& e : history(a, "?product=P" + query).entries)
      got.push_back(e.branch + "/" + e.os);
    std::sort(got.begin(), got.end());
    std::vector<std::string> sorted = want;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(got, sorted) << query;
  }
}

TEST(ChangeHistory, RollbackRestoresTheFirstReleaseByteForByte) {
  Agent a(historyOn());
  ASSERT_TRUE(a.start()) << a.stderrText();
  ASSERT_EQ(a.post("/v1/publish", publishBody("linux", "1.0")).status, 200);
  const Response first = a.get(kLinux);
  ASSERT_EQ(first.status, 200);
  const std::string firstInFile = a.manifestFile();
  ASSERT_EQ(a.post("/v1/publish", publishBody("linux", "2.0")).status, 200);
  ASSERT_EQ(a.post("/v1/publish", publishBody("windows", "9.0")).status, 200);
  ASSERT_EQ(a.post("/v1/publish", publishBody("linux", "3.0")).status, 200);

  const int64_t firstSeq = history(a, "?os=linux").entries.back().seq;
  Response r =
      a.post("/v1/rollback", "{" + slotOf("linux") + ",\"to\":" + std::to_string(firstSeq) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  const Response back = a.get(kLinux);
  EXPECT_EQ(back.body, first.body);
  EXPECT_EQ(back.header("ETag"), first.header("ETag"));
  // The file holds the first release again, as it did then.
  store::MultiManifest was, now;
  ASSERT_TRUE(store::fromJSON(firstInFile, was, false));
  ASSERT_TRUE(store::fromJSON(a.manifestFile(), now, false));
  auto slot = [](const store::MultiManifest& m) {
    return m.Products->at("P")->Releases->at("1.x")->at("stable")->at("amd64")->at("64")->at(
        "linux");
  };
  EXPECT_EQ(slot(now), slot(was));

  store::HistoryEntry made = history(a, "?limit=1").entries.at(0);
  EXPECT_EQ(made.action, "rollback");
  EXPECT_EQ(made.to, firstSeq);
  EXPECT_EQ(versionOf(made.before), "3.0");
  EXPECT_EQ(versionOf(made.after), "1.0");

  // previous: the newest release of the slot's history that is not the current one.
  r = a.post("/v1/rollback?product=P", R"({"branch":"1.x","channel":"stable","arch":"amd64",)"
                                       R"("bit":"64","os":"linux","previous":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(answeredVersion(a.get(kLinux).body), 3);
  EXPECT_EQ(a.sanitizerReport(), "");
}

// With rollouts on, each rollout action is an entry of its slot, the slot's release before
// and after; a rollback ends the slot's rollout.
TEST(ChangeHistory, RecordsRolloutActionsAndARollbackEndsTheRollout) {
  Agent a(historyOn({{"ROLLOUTS", "1"}}));
  ASSERT_TRUE(a.start()) << a.stderrText();
  const std::string linux = slotOf("linux");
  auto staged = [&](const std::string& version) {
    std::string body = publishBody("linux", version);
    body.insert(body.size() - 1, R"(,"rollout":{"percent":10})");
    return body;
  };
  ASSERT_EQ(a.post("/v1/publish", publishBody("linux", "1.0")).status, 200);
  ASSERT_EQ(a.post("/v1/publish", staged("2.0")).status, 200);
  ASSERT_EQ(a.post("/v1/rollout", "{" + linux + R"(,"percent":50})").status, 200);
  ASSERT_EQ(a.post("/v1/rollout", "{" + linux + R"(,"halt":"crashes"})").status, 200);
  ASSERT_EQ(a.post("/v1/rollout", "{" + linux + R"(,"resume":true})").status, 200);
  ASSERT_EQ(a.post("/v1/rollout", "{" + linux + R"(,"promote":true})").status, 200);
  ASSERT_EQ(a.post("/v1/publish", staged("3.0")).status, 200);
  ASSERT_EQ(a.post("/v1/rollout", "{" + linux + R"(,"cancel":true})").status, 200);
  ASSERT_EQ(a.post("/v1/publish", staged("4.0")).status, 200);
  ASSERT_EQ(a.post("/v1/rollback", "{" + linux + R"(,"previous":true})").status, 200);

  const Page page = history(a, "?os=linux");
  std::vector<std::string> actions, afters;
  for (auto e = page.entries.rbegin(); e != page.entries.rend(); ++e) {
    actions.push_back(e->action);
    afters.push_back(versionOf(e->after));
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"publish", "stage", "rollout", "halt", "resume",
                                               "promote", "stage", "cancel", "stage", "rollback"}));
  // Staging leaves the release; the promotion makes the candidate it.
  EXPECT_EQ(afters, (std::vector<std::string>{"1.0", "1.0", "1.0", "1.0", "1.0", "2.0", "2.0",
                                              "2.0", "2.0", "1.0"}));
  EXPECT_EQ(history(a, "?action=promote").entries.size(), 1u);
  // The rollback put 1.0 back (the newest release before the current 2.0) and ended the
  // rollout of 4.0: every client gets 1.0.
  EXPECT_EQ(a.get("/v1/rollouts").body.find("4.0"), std::string::npos);
  EXPECT_EQ(answeredVersion(a.get(kLinux).body), 1);
}

TEST(ChangeHistory, KeepDropsTheOldestAndARestartKeepsTheRest) {
  Agent a(historyOn({{"HISTORY_KEEP", "2"}}));
  ASSERT_TRUE(a.start()) << a.stderrText();
  for (int v = 1; v <= 12; ++v)
    ASSERT_EQ(a.post("/v1/publish", publishBody("linux", std::to_string(v))).status, 200);
  const Page kept = history(a);
  ASSERT_EQ(kept.entries.size(), 2u);
  EXPECT_EQ(versionOf(kept.entries[0].after), "12");
  EXPECT_EQ(versionOf(kept.entries[1].after), "11");
  // Dropped is not found; the file is compacted to at most twice what is kept.
  EXPECT_EQ(a.post("/v1/rollback", "{" + slotOf("linux") + ",\"to\":1}").status, 404);
  const std::string lines = readFile(a.manifestPath() + ".history.jsonl");
  EXPECT_LE(std::count(lines.begin(), lines.end(), '\n'), 4);

  ASSERT_TRUE(a.restart()) << a.stderrText();
  const Page again = history(a);
  ASSERT_EQ(again.entries.size(), 2u);
  EXPECT_EQ(again.entries[0].seq, kept.entries[0].seq);
  EXPECT_EQ(again.entries[0].after, kept.entries[0].after);
  ASSERT_EQ(a.post("/v1/publish", publishBody("linux", "13")).status, 200);
  EXPECT_GT(history(a, "?limit=1").entries.at(0).seq, kept.entries[0].seq);
}

TEST(ChangeHistory, BadInputIsRefusedAndChangesNothing) {
  Agent a(historyOn());
  ASSERT_TRUE(a.start()) << a.stderrText();
  ASSERT_EQ(a.post("/v1/publish", publishBody("linux", "1.0")).status, 200);    // seq 1
  ASSERT_EQ(a.post("/v1/publish", publishBody("windows", "2.0")).status, 200);  // seq 2
  ASSERT_EQ(a.post("/v1/products", R"({"product":"Q"})").status, 200);          // seq 3
  const std::string file = a.manifestFile();
  const std::string lines = readFile(a.manifestPath() + ".history.jsonl");

  struct Case {
    std::string target, body;
    int status;
    std::string message;
  };
  const std::string linux = slotOf("linux");
  const std::vector<Case> cases = {
      {"/v1/rollback", "{" + linux + R"(,"to":99})", 404, "no history entry 99"},
      {"/v1/rollback", "{" + linux + R"(,"to":2})", 400, "history entry 2 is not of this slot"},
      {"/v1/rollback", "{" + linux + R"(,"to":3})", 400, "history entry 3 is not of this slot"},
      {"/v1/rollback", "{" + linux + R"(,"to":1,"previous":true})", 400,
       "give either to or previous, not both"},
      {"/v1/rollback", "{" + linux + "}", 400, "to (a history seq) or previous required"},
      {"/v1/rollback", "{" + linux + R"(,"previous":true})", 404,
       "no earlier release of this slot is kept in the history"},
      {"/v1/rollback", "{" + linux + R"(,"to":"1"})", 400, ""},
      {"/v1/rollback", "{" + linux + R"(,"to":1,"version":"x"})", 400, ""},
      {"/v1/rollback",
       R"({"product":"P","branch":"1.x","channel":"gamma","arch":"amd64",)"
       R"("bit":"64","os":"linux","to":1})",
       400, ""},
      {"/v1/history?limit=0", "", 400, "limit must be 1 to 1000"},
      {"/v1/history?limit=1001", "", 400, "limit must be 1 to 1000"},
      {"/v1/history?limit=ten", "", 400, "limit must be 1 to 1000"},
      {"/v1/history?before=abc", "", 400, "before must be the seq of a history entry"},
      {"/v1/history?before=-3", "", 400, "before must be the seq of a history entry"},
      {"/v1/history?action=delete", "", 400, "invalid action"},
  };
  for (const Case& c : cases) {
    Response r = c.body.empty() ? a.get(c.target) : a.post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << ": " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.body, c.message + "\n") << c.target << " " << c.body;
    }
  }
  EXPECT_EQ(a.manifestFile(), file);
  EXPECT_EQ(readFile(a.manifestPath() + ".history.jsonl"), lines);
  EXPECT_EQ(history(a).entries.size(), 3u);
  EXPECT_EQ(a.sanitizerReport(), "");
}

TEST(ChangeHistory, OffLeavesNoFileAndNoRoute) {
  Agent a;
  ASSERT_TRUE(a.start()) << a.stderrText();
  ASSERT_EQ(a.post("/v1/publish", publishBody("linux", "1.0")).status, 200);
  EXPECT_EQ(a.get("/v1/history").status, 303);
  EXPECT_EQ(a.post("/v1/rollback", "{" + slotOf("linux") + R"(,"to":1})").status, 303);
  EXPECT_FALSE(fs::exists(a.manifestPath() + ".history.jsonl"));
}

// What a crash between the history's write and the manifest's leaves, made by hand: entries
// later than the manifest are marked as never applied; a line cut short is dropped; a line
// that cannot be read stops the start and is left as it is.
TEST(ChangeHistory, StartMarksEntriesTheManifestLacks) {
  Agent a(historyOn());
  ASSERT_TRUE(a.start()) << a.stderrText();
  ASSERT_EQ(a.post("/v1/publish", publishBody("linux", "1.0")).status, 200);
  a.kill9();
  const std::string path = a.manifestPath() + ".history.jsonl";
  std::string lines = readFile(path);
  const std::string applied = lines;
  std::string later = lines.substr(0, lines.size() - 1);
  later.replace(later.find("\"seq\":1"), 7, "\"seq\":2");
  later.replace(later.find("\"at\":\"") + 6, 4, "2999");
  writeFile(path, lines + later + "\n" + R"({"seq":3,"at":)");
  ASSERT_TRUE(a.start()) << a.stderrText();
  Page page = history(a);
  ASSERT_EQ(page.entries.size(), 2u);
  EXPECT_FALSE(page.entries[0].applied);
  EXPECT_TRUE(page.entries[1].applied);
  EXPECT_EQ(a.post("/v1/rollback", "{" + slotOf("linux") + R"(,"to":2})").body,
            "history entry 2 was never applied\n");
  a.kill9();
  lines = readFile(path);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  EXPECT_NE(lines.find(R"("applied":false)"), std::string::npos);

  const std::string damaged = applied + "{not json}\n" + lines;
  writeFile(path, damaged);
  ASSERT_FALSE(a.start());
  EXPECT_NE(a.stderrText().find("history.jsonl: line 2"), std::string::npos) << a.stderrText();
  EXPECT_EQ(readFile(path), damaged);
}

// Rollout changes alone leave the manifest; each is judged by the rollouts file, written after
// the history. The file as it was after the stage (a crash before the halt's write): the halt
// and the cancel are marked as never applied, the stage it holds stays applied. No file (a
// crash before the stage's write): the stage is marked too. With rollouts off nothing is.
TEST(ChangeHistory, StartMarksRolloutChangesTheRolloutsFileLacks) {
  Agent a(historyOn({{"ROLLOUTS", "1"}}));
  ASSERT_TRUE(a.start()) << a.stderrText();
  const std::string rollouts = a.manifestPath() + ".rollouts.json";
  std::string staged = publishBody("linux", "2.0");
  staged.insert(staged.size() - 1, R"(,"rollout":{"percent":10})");
  ASSERT_EQ(a.post("/v1/publish", publishBody("linux", "1.0")).status, 200);
  ASSERT_EQ(a.post("/v1/publish", staged).status, 200);
  const std::string afterStage = readFile(rollouts);
  ASSERT_EQ(a.post("/v1/rollout", "{" + slotOf("linux") + R"(,"halt":"slow"})").status, 200);
  ASSERT_EQ(a.post("/v1/rollout", "{" + slotOf("linux") + R"(,"cancel":true})").status, 200);
  a.kill9();
  auto applied = [&] {
    std::vector<std::pair<std::string, bool>> out;
    for (const store::HistoryEntry& e : history(a).entries) out.emplace_back(e.action, e.applied);
    return out;
  };
  using Marks = std::vector<std::pair<std::string, bool>>;
  {
    // Rollouts off: the rollouts file is not read, and its entries are left for a start with
    // them on to judge.
    Agent::Options o = historyOn();
    o.manifestPath = a.manifestPath();
    Agent off(o);
    ASSERT_TRUE(off.start()) << off.stderrText();
    for (const store::HistoryEntry& e : history(off).entries) EXPECT_TRUE(e.applied) << e.action;
    off.kill9();
  }
  writeFile(rollouts, afterStage);
  ASSERT_TRUE(a.start()) << a.stderrText();
  EXPECT_EQ(applied(),
            (Marks{{"cancel", false}, {"halt", false}, {"stage", true}, {"publish", true}}));
  EXPECT_NE(a.get("/v1/rollouts").body.find("2.0"), std::string::npos);
  a.kill9();
  ASSERT_TRUE(fs::remove(rollouts));
  ASSERT_TRUE(a.start()) << a.stderrText();
  EXPECT_EQ(applied(),
            (Marks{{"cancel", false}, {"halt", false}, {"stage", false}, {"publish", true}}));
}

// The rollout a GET /v1/rollouts lists for os: its updated_at, "" when there is none.
std::string rolloutUpdatedAt(Agent& a, const std::string& os) {
  const Response r = a.get("/v1/rollouts");
  auto doc = json::parse(r.body);
  EXPECT_TRUE(doc) << r.body;
  if (!doc) return "";
  for (auto m : doc->root().members())
    for (json::Value e : m.value.elements()) {
      std::string at, slotOs;
      for (auto f : e.members()) {
        if (f.key == "os") slotOs = std::string(f.value.text());
        if (f.key == "updated_at") at = std::string(f.value.text());
      }
      if (slotOs == os) return at;
    }
  return "";
}

// SIGKILL at random moments while two clients publish (and, with rollouts on, a third changes
// a rollout's percentage): every change answered 200 has its entry, and no entry the service
// holds as applied claims a release the manifest lacks, or a rollout the rollouts file lacks.
TEST(ChangeHistory, SigkillDuringChangesLeavesEveryAcceptedChangeItsEntry) {
  constexpr int kKills = 15;
  const std::vector<std::string> oses = {"linux", "windows"};
  for (const bool rollouts : {false, true}) {
    SCOPED_TRACE(rollouts ? "rollouts on" : "rollouts off");
    Agent a(rollouts ? historyOn({{"ROLLOUTS", "1"}}) : historyOn());
    ASSERT_TRUE(a.start()) << a.stderrText();
    if (rollouts) {
      std::string staged = publishBody("macos", "1");
      staged.insert(staged.size() - 1, R"(,"rollout":{"percent":1})");
      const Response r = a.post("/v1/publish", staged);
      ASSERT_EQ(r.status, 200) << r.body;
    }
    std::mt19937 rng(26);
    std::uniform_int_distribution<int> burst(1, 40);
    int answered = 0, percents = 0;
    int64_t lastSeq = 0;  // seen after the restart before
    for (int kill = 0; kill < kKills; ++kill) {
      int roundPercents = 0;
      // One client per slot, changing it until the kill, which comes after a random count of
      // answers; each version is used once over the whole test.
      std::vector<std::vector<int>> acked(oses.size());  // each written by its client alone
      std::atomic<int> total{0};
      std::vector<std::thread> clients;
      for (size_t s = 0; s < oses.size(); ++s)
        clients.emplace_back([&, s] {
          for (int v = (kill * 2 + static_cast<int>(s)) * 1000 + 1;; ++v) {
            if (request(a.port(), "POST", "/v1/publish", publishBody(oses[s], std::to_string(v)))
                    .status != 200)
              return;
            acked[s].push_back(v);
            ++total;
          }
        });
      if (rollouts)
        clients.emplace_back([&] {
          for (int p = 2;; p = p % 99 + 2) {
            const std::string body =
                "{" + slotOf("macos") + R"(,"percent":)" + std::to_string(p) + "}";
            if (request(a.port(), "POST", "/v1/rollout", body).status != 200) return;
            ++roundPercents;
            ++total;
          }
        });
      const int want = burst(rng);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (total.load() < want && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      a.kill9();
      for (auto& t : clients) t.join();

      ASSERT_TRUE(a.start()) << "restart after kill " << kill << ": " << a.stderrText();
      std::map<std::string, std::set<std::string>> recorded;  // applied afters by os
      std::map<std::string, std::string> newest;              // newest applied after by os
      int percentEntries = 0;                                 // of this round
      std::string newestPercentAt;
      const int64_t floor = lastSeq;
      for (const store::HistoryEntry& e : history(a, "?limit=1000").entries) {
        lastSeq = std::max(lastSeq, e.seq);
        if (!e.applied) continue;
        if (e.action == "rollout") {
          if (newestPercentAt.empty()) json::appendRFC3339(newestPercentAt, e.at);
          percentEntries += e.seq > floor;
          continue;
        }
        recorded[e.os].insert(versionOf(e.after));
        if (!newest.contains(e.os)) newest[e.os] = versionOf(e.after);
      }
      for (size_t s = 0; s < oses.size(); ++s) {
        for (int v : acked[s])
          EXPECT_TRUE(recorded[oses[s]].contains(std::to_string(v)))
              << "kill " << kill << ": " << oses[s] << " " << v << " answered without its entry";
        answered += static_cast<int>(acked[s].size());
        const Response r = a.get("/v1/latest/P/1.x/stable/amd64/64/" + oses[s]);
        if (newest.contains(oses[s])) {
          EXPECT_EQ(std::to_string(answeredVersion(r.body)), newest[oses[s]])
              << "kill " << kill << ": the newest applied entry of " << oses[s]
              << " is not the manifest's release";
        }
      }
      if (rollouts) {
        EXPECT_GE(percentEntries, roundPercents) << "kill " << kill;
        percents += roundPercents;
        if (!newestPercentAt.empty()) {
          EXPECT_EQ(rolloutUpdatedAt(a, "macos"), newestPercentAt)
              << "kill " << kill << ": the newest applied rollout entry is not the file's";
        }
      }
    }
    int unapplied = 0;
    for (const store::HistoryEntry& e : history(a, "?limit=1000").entries) unapplied += !e.applied;
    std::printf("kills: %d, changes answered 200: %d, entries marked never applied: %d\n", kKills,
                answered + percents, unapplied);
  }
}

}  // namespace
}  // namespace itest
