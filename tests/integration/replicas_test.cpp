// Several instances sharing their state through a real three-member etcd cluster on
// loopback: what one acknowledges every other serves, through etcd's faults and their own.
// Waits are generous deadlines for polling, never measured.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "etcd_cluster.h"
#include "harness.h"
#include "store/etcd/gateway.h"

namespace itest {
namespace {

using Clock = std::chrono::steady_clock;

std::string publishBody(const std::string& os, const std::string& arch, int version) {
  return R"({"product":"P","branch":"main","channel":"stable","arch":")" + arch +
         R"(","bit":"64","os":")" + os + R"(","release":{"version":")" + std::to_string(version) +
         R"(","released_at":"2025-10-15T12:34:56Z","assets":[{"url":"https://example.com/a.zip","sha256":"ab12"}]}})";
}

std::string latestPath(const std::string& os, const std::string& arch) {
  return "/v1/latest/P/main/stable/" + arch + "/64/" + os;
}

// Polls until check holds or seconds pass.
bool eventually(const std::function<bool()>& check, int seconds = 30) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return check();
}

class Replicas : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cluster.start()) << cluster.error(); }

  // An instance on the cluster; endpoints in the order given (every member by default).
  Agent& add(std::string endpoints = "", Agent::Options options = {}) {
    options.env["MANIFEST_ETCD_ENDPOINTS"] = endpoints.empty() ? cluster.endpoints() : endpoints;
    options.env["MANIFEST_ETCD_PREFIX"] = "/replicas/";
    agents.push_back(std::make_unique<Agent>(std::move(options)));
    return *agents.back();
  }

  void startAll() {
    for (auto& a : agents) ASSERT_TRUE(a->start()) << a->stderrText();
  }

  int version(Agent& a, const std::string& os, const std::string& arch = "amd64") {
    Response r = a.get(latestPath(os, arch));
    return r.status == 200 ? answeredVersion(r.body) : -1;
  }

  // Every instance answers the same bytes for the default product's manifest and for the
  // whole one (asked for through a product that does not exist); none that differ before the
  // deadline.
  void expectSameManifest() {
    for (const char* target : {"/v1/manifest", "/v1/manifest?product=-"}) {
      std::string first;
      EXPECT_TRUE(eventually([&] {
        first = agents[0]->get(target).body;
        for (auto& a : agents)
          if (a->pid() < 0 || a->get(target).body != first) return false;
        return true;
      })) << "the instances answer different bytes for "
          << target;
      EXPECT_NE(first.find("\"releases\""), std::string::npos) << first.substr(0, 200);
    }
  }

  int64_t etcdRevision() {
    auto answer = cluster.post(0, etcd::kRangePath, etcd::rangeRequestJson({.key = "/"}));
    if (!answer) return 0;
    auto range = etcd::parseRangeResponse(answer->body);
    return range ? range->header.revision : 0;
  }

  support::EtcdCluster cluster;
  std::vector<std::unique_ptr<Agent>> agents;
};

// Publishers through both instances at once, each to its own slot and all to one shared
// slot: every acknowledged publish is there afterwards, on both, in the same bytes.
TEST_F(Replicas, PublishesThroughEitherInstanceAreServedByBoth) {
  Agent& a = add();
  Agent& b = add();
  ASSERT_NO_FATAL_FAILURE(startAll());

  ASSERT_EQ(a.post("/v1/publish", publishBody("linux", "ppc64le", 1)).status, 200);
  EXPECT_TRUE(eventually([&] { return version(b, "linux", "ppc64le") == 1; }));

  constexpr int kPublishers = 4, kVersions = 15;
  const char* oses[kPublishers] = {"linux", "windows", "macos", "freebsd"};
  std::atomic<int> failures{0};
  std::map<int, bool> sharedAcked;  // versions of the shared slot, per publisher range
  std::mutex sharedMu;
  std::string firstFailure;  // status and body of the first refused publish (under sharedMu)
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      Agent& via = p % 2 == 0 ? a : b;
      for (int v = 1; v <= kVersions; ++v) {
        if (Response r = via.post("/v1/publish", publishBody(oses[p], "amd64", v));
            r.status != 200) {
          ++failures;
          std::lock_guard lock(sharedMu);
          if (firstFailure.empty()) firstFailure = std::to_string(r.status) + " " + r.body;
        }
        const int shared = p * 100 + v;
        if (via.post("/v1/publish", publishBody("linux", "arm64", shared)).status == 200) {
          std::lock_guard lock(sharedMu);
          sharedAcked[shared] = true;
        }
      }
    });
  }
  for (auto& t : publishers) t.join();
  EXPECT_EQ(failures, 0) << "the first: " << firstFailure;

  expectSameManifest();
  for (auto* agent : {&a, &b}) {
    for (int p = 0; p < kPublishers; ++p) EXPECT_EQ(version(*agent, oses[p]), kVersions);
    EXPECT_TRUE(sharedAcked.contains(version(*agent, "linux", "arm64")))
        << "the shared slot holds a version never acknowledged";
  }
}

// Signed look-ups: a slot's Manifest-Revision is the same on every instance, one started
// later included, grows when the slot's branch changes and stays when another branch does.
TEST_F(Replicas, SignedLookUpsCarryOneRevisionOnEveryInstance) {
  support::TempDir keys("replica-key");
  const std::string key = keys / "k.pem";
  ASSERT_EQ(
      support::runProgram({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key}).status, 0);
  const Agent::Options signing{.env = {{"SIGNING_KEY_FILE", key}}};
  Agent& a = add("", signing);
  Agent& b = add("", signing);
  ASSERT_NO_FATAL_FAILURE(startAll());
  const auto revisionOn = [](Agent& agent, const std::string& target) -> int64_t {
    Response r = agent.get(target);
    return r.status == 200 && r.has("Manifest-Revision") ? std::stoll(r.header("Manifest-Revision"))
                                                         : -1;
  };
  const std::string slot = latestPath("linux", "amd64");
  const std::string other = "/v1/latest/P/other/stable/amd64/64/linux";
  ASSERT_EQ(a.post("/v1/publish", publishBody("linux", "amd64", 1)).status, 200);
  const int64_t first = revisionOn(a, slot);
  EXPECT_GT(first, 0);
  EXPECT_TRUE(eventually([&] { return revisionOn(b, slot) == first; })) << revisionOn(b, slot);

  std::string body = publishBody("linux", "amd64", 1);
  body.replace(body.find("\"main\""), 6, "\"other\"");
  ASSERT_EQ(b.post("/v1/publish", body).status, 200);
  EXPECT_TRUE(eventually([&] { return revisionOn(a, other) == revisionOn(b, other); }));
  EXPECT_GT(revisionOn(b, other), first);
  EXPECT_EQ(revisionOn(a, slot), first);
  EXPECT_EQ(revisionOn(b, slot), first);

  Agent& c = add("", signing);
  ASSERT_TRUE(c.start()) << c.stderrText();
  EXPECT_EQ(revisionOn(c, slot), first);
  EXPECT_EQ(revisionOn(c, other), revisionOn(a, other));

  ASSERT_EQ(c.post("/v1/publish", publishBody("linux", "amd64", 2)).status, 200);
  const int64_t second = revisionOn(c, slot);
  EXPECT_GT(second, revisionOn(a, other));
  for (Agent* agent : {&a, &b})
    EXPECT_TRUE(eventually([&] { return revisionOn(*agent, slot) == second; }));
}

// SIGKILL of etcd's leader and of an instance while both publish: no acknowledged publish is
// lost, and the restarted instance catches up.
TEST_F(Replicas, KilledLeaderAndKilledInstanceLoseNoAcknowledgedPublish) {
  Agent& a = add();
  Agent& b = add();
  ASSERT_NO_FATAL_FAILURE(startAll());

  std::atomic<bool> stop{false};
  std::atomic<int> acked[2] = {0, 0};  // the last version acknowledged per slot
  auto publisher = [&](int slot, Agent& via) {
    const std::string os = slot == 0 ? "linux" : "windows";
    for (int v = 1; !stop; ++v) {
      if (via.post("/v1/publish", publishBody(os, "amd64", v)).status == 200) acked[slot] = v;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  std::thread ta(publisher, 0, std::ref(a));
  std::thread tb(publisher, 1, std::ref(b));
  auto progressed = [&](int slot, int from) {
    return eventually([&] { return acked[slot] >= from + 3; });
  };

  EXPECT_TRUE(progressed(0, 0) && progressed(1, 0));
  auto leader = cluster.leader();
  ASSERT_TRUE(leader);
  cluster.kill(*leader);
  EXPECT_TRUE(progressed(0, acked[0]) && progressed(1, acked[1]))
      << "publishes stopped after the leader was killed";

  b.kill9();  // its publisher's requests fail meanwhile
  EXPECT_TRUE(progressed(0, acked[0]));
  ASSERT_TRUE(cluster.restart(*leader)) << cluster.logTail(*leader);
  ASSERT_TRUE(b.start()) << b.stderrText();
  EXPECT_TRUE(progressed(1, acked[1]));
  const int seen = acked[0];
  EXPECT_TRUE(eventually([&] { return version(b, "linux") >= seen; }))
      << "the restarted instance did not catch up";
  stop = true;
  ta.join();
  tb.join();

  expectSameManifest();
  for (auto* agent : {&a, &b}) {
    EXPECT_GE(version(*agent, "linux"), acked[0]);
    EXPECT_GE(version(*agent, "windows"), acked[1]);
  }
}

// Without quorum a publish fails with the etcd error and changes nothing, look-ups go on from
// memory; once the quorum is back publishes work again without a restart.
TEST_F(Replicas, QuorumLossFailsPublishesUntilItReturns) {
  Agent& a = add();
  Agent& b = add();
  ASSERT_NO_FATAL_FAILURE(startAll());
  ASSERT_EQ(a.post("/v1/publish", publishBody("linux", "amd64", 1)).status, 200);
  ASSERT_TRUE(eventually([&] { return version(b, "linux") == 1; }));

  cluster.stop(1);
  cluster.stop(2);
  Response lost = a.post("/v1/publish", publishBody("linux", "amd64", 2));
  EXPECT_EQ(lost.status, 400);
  EXPECT_EQ(lost.body.rfind("etcd: ", 0), 0u) << lost.body;
  EXPECT_EQ(version(a, "linux"), 1) << "a failed write changed memory";
  EXPECT_EQ(version(b, "linux"), 1);
  // A change refused by the rules is answered as without etcd.
  Response refused = a.post("/v1/publish", publishBody("plan9", "amd64", 3));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body.find("etcd"), std::string::npos) << refused.body;

  ASSERT_TRUE(cluster.restart(1, false));
  ASSERT_TRUE(cluster.restart(2, false));
  EXPECT_TRUE(eventually(
      [&] { return a.post("/v1/publish", publishBody("linux", "amd64", 4)).status == 200; }, 60));
  EXPECT_TRUE(eventually([&] { return version(b, "linux") == 4; }));
  expectSameManifest();
}

// Two instances started together on an empty prefix, each with the same manifest file too
// large for one transaction: it is imported once, and the files become mirrors.
TEST_F(Replicas, TwoInstancesStartedTogetherImportTheFileOnce) {
  const std::string file = largeManifest(300, 2);
  Agent& a = add("", {.manifest = file, .writeManifest = true});
  Agent& b = add("", {.manifest = file, .writeManifest = true});
  bool startedA = false, startedB = false;
  std::thread ta([&] { startedA = a.start(); });
  std::thread tb([&] { startedB = b.start(); });
  ta.join();
  tb.join();
  ASSERT_TRUE(startedA) << a.stderrText();
  ASSERT_TRUE(startedB) << b.stderrText();

  int imports = 0;
  for (auto* agent : {&a, &b})
    if (agent->stderrText().find("imported") != std::string::npos) ++imports;
  EXPECT_EQ(imports, 1) << a.stderrText() << b.stderrText();
  expectSameManifest();
  EXPECT_EQ(a.get("/v1/products").body, b.get("/v1/products").body);
  EXPECT_NE(a.get("/v1/products").body.find("bench-1"), std::string::npos);

  // The mirror follows a change made through the other instance.
  ASSERT_EQ(b.post("/v1/publish", publishBody("linux", "amd64", 7)).status, 200);
  EXPECT_TRUE(eventually([&] {
    return a.manifestFile().find("\"P\"") != std::string::npos &&
           a.manifestFile().find("\"version\": \"7\"") != std::string::npos;
  }));
}

// An instance whose watch comes back at a revision that was compacted meanwhile loads the
// whole state again and goes on following.
TEST_F(Replicas, WatchFromACompactedRevisionReloads) {
  Agent& a = add(cluster.clientUrl(1) + "," + cluster.clientUrl(2));
  Agent& b = add(cluster.clientUrl(0) + "," + cluster.clientUrl(1) + "," + cluster.clientUrl(2));
  ASSERT_NO_FATAL_FAILURE(startAll());
  ASSERT_EQ(a.post("/v1/publish", publishBody("linux", "amd64", 1)).status, 200);
  ASSERT_TRUE(eventually([&] { return version(b, "linux") == 1; }));

  // b sleeps through changes, a compaction past them, and the end of its watch's member.
  ASSERT_EQ(::kill(b.pid(), SIGSTOP), 0);
  for (int v = 2; v <= 5; ++v)
    ASSERT_EQ(a.post("/v1/publish", publishBody("linux", "amd64", v)).status, 200);
  ASSERT_TRUE(cluster.compact(etcdRevision()));
  cluster.kill(0);
  ASSERT_EQ(::kill(b.pid(), SIGCONT), 0);

  EXPECT_TRUE(eventually([&] { return version(b, "linux") == 5; }));
  // A member went: publishes may fail until a leader is elected.
  ASSERT_TRUE(eventually(
      [&] { return a.post("/v1/publish", publishBody("linux", "amd64", 6)).status == 200; }));
  EXPECT_TRUE(eventually([&] { return version(b, "linux") == 6; }));
  expectSameManifest();
}

TEST(ReplicaSettings, BadValuesAreFatalAndNameTheVariable) {
  const std::map<std::string, std::string> cases[] = {
      {{"MANIFEST_ETCD_ENDPOINTS", "ftp://127.0.0.1:2379"}},
      {{"MANIFEST_ETCD_ENDPOINTS", "http://127.0.0.1:2379,,http://127.0.0.1:2380"}},
      {{"MANIFEST_ETCD_ENDPOINTS", "http://127.0.0.1:2379"}, {"MANIFEST_ETCD_PREFIX", "/no-slash"}},
  };
  for (const auto& env : cases) {
    Agent agent({.env = env});
    EXPECT_FALSE(agent.start());
    EXPECT_EQ(agent.wait(), 1);
    const std::string named = env.contains("MANIFEST_ETCD_PREFIX") ? "MANIFEST_ETCD_PREFIX: "
                                                                   : "MANIFEST_ETCD_ENDPOINTS: ";
    EXPECT_NE(agent.stderrText().find(named), std::string::npos) << agent.stderrText();
  }
}

}  // namespace
}  // namespace itest
