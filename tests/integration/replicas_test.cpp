// Several instances sharing their state through a real three-member etcd cluster on
// loopback: what one acknowledges every other serves, through etcd's faults and their own.
// Waits are generous deadlines for polling, never measured.
#include "replicas.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "etcd_cluster.h"
#include "fault_proxy.h"
#include "harness.h"
#include "store/etcd/gateway.h"
#include "store/etcd/layout.h"

namespace itest {
namespace {

using Clock = std::chrono::steady_clock;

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
    return servedVersion(a, os, arch);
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

  // Puts key = value straight into etcd, beside the service; false when etcd did not take it.
  bool putBeside(const std::string& key, const std::string& value) {
    etcd::TxnRequest t;
    t.success.push_back(etcd::Put{key, value});
    auto answer = cluster.post(0, etcd::kTxnPath, etcd::txnRequestJson(t));
    return answer && etcd::parseTxnResponse(answer->body).has_value();
  }
  std::string valueOf(const std::string& key) {
    auto answer = cluster.post(0, etcd::kRangePath, etcd::rangeRequestJson({.key = key}));
    if (!answer) return "";
    auto range = etcd::parseRangeResponse(answer->body);
    return range && !range->kvs.empty() ? range->kvs[0].value : "";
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

  Traffic traffic({&a, &b});
  EXPECT_TRUE(traffic.progresses(0) && traffic.progresses(1));
  auto leader = cluster.leader();
  ASSERT_TRUE(leader);
  cluster.kill(*leader);
  EXPECT_TRUE(traffic.progresses(0) && traffic.progresses(1))
      << "publishes stopped after the leader was killed";

  b.kill9();  // its publisher's requests fail meanwhile
  EXPECT_TRUE(traffic.progresses(0));
  ASSERT_TRUE(cluster.restart(*leader)) << cluster.logTail(*leader);
  ASSERT_TRUE(b.start()) << b.stderrText();
  EXPECT_TRUE(traffic.progresses(1));
  const int seen = traffic.acked(0);
  EXPECT_TRUE(eventually([&] { return version(b, "linux") >= seen; }))
      << "the restarted instance did not catch up";
  traffic.stop();
  EXPECT_GT(traffic.history.reads(), 0u);
  for (const auto& v : traffic.history.violations()) ADD_FAILURE() << v;

  expectSameManifest();
  for (auto* agent : {&a, &b}) {
    EXPECT_GE(version(*agent, "linux"), traffic.acked(0));
    EXPECT_GE(version(*agent, "windows"), traffic.acked(1));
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
  EXPECT_EQ(lost.status, 503);
  EXPECT_EQ(lost.header("Retry-After"), "1");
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

// A file-mode state with a rollout under way and a history, moved to etcd: the import keeps
// both (the same listings, the same answer for each client on every instance). The mirror
// keeps the rollouts file, which the file mode then reads as etcd held it; beside a manifest
// that is not the mirror's, a rollouts file is kept aside with it rather than overwritten.
TEST_F(Replicas, AnImportKeepsTheFilesRolloutsAndHistory) {
  const std::map<std::string, std::string> on{{"ROLLOUTS", "1"}, {"HISTORY", "1"}};
  const std::string slot =
      R"({"product":"P","branch":"main","channel":"stable","arch":"amd64","bit":"64","os":"linux",)";
  auto answers = [](Agent& a) {
    std::string out;
    for (int i = 0; i < 40; ++i)
      out += std::to_string(answeredVersion(
                 a.get("/v1/latest?product=P&branch=main&channel=stable&arch=amd64&bit=64&os=linux"
                       "&client=c" +
                       std::to_string(i))
                     .body)) +
             " ";
    return out;
  };
  Agent file({.env = on});
  ASSERT_TRUE(file.start()) << file.stderrText();
  ASSERT_EQ(file.post("/v1/publish", publishBody("linux", "amd64", 1)).status, 200);
  std::string staged = publishBody("linux", "amd64", 2);
  staged.insert(staged.size() - 1, R"(,"rollout":{"percent":50})");
  ASSERT_EQ(file.post("/v1/publish", staged).status, 200);
  const std::string rollouts = file.get("/v1/rollouts").body;
  const std::string history = file.get("/v1/history").body;
  const std::string cohort = answers(file);
  ASSERT_NE(cohort.find("1 "), std::string::npos) << cohort;
  ASSERT_NE(cohort.find("2 "), std::string::npos) << cohort;
  file.kill9();

  Agent& a = add("", {.env = on, .manifestPath = file.manifestPath()});
  Agent& b = add("", {.env = on});
  ASSERT_NO_FATAL_FAILURE(startAll());  // a first, which imports
  for (Agent* one : {&a, &b}) {
    EXPECT_EQ(one->get("/v1/rollouts").body, rollouts);
    EXPECT_EQ(one->get("/v1/history").body, history);
    EXPECT_EQ(answers(*one), cohort);
  }

  ASSERT_EQ(b.post("/v1/rollout", slot + R"("halt":"regression"})").status, 200);
  const std::string halted = b.get("/v1/rollouts").body;
  const std::string rolloutsFile = a.manifestPath() + ".rollouts.json";
  ASSERT_TRUE(
      eventually([&] { return readFile(rolloutsFile).find("regression") != std::string::npos; }));
  a.kill9();
  Agent back({.env = on, .manifestPath = a.manifestPath()});
  ASSERT_TRUE(back.start()) << back.stderrText();
  EXPECT_EQ(back.get("/v1/rollouts").body, halted);

  // The file mode's own change: its manifest is no longer the mirror's, nor its rollouts file.
  ASSERT_EQ(back.post("/v1/publish", publishBody("windows", "amd64", 1)).status, 200);
  ASSERT_EQ(back.post("/v1/rollout", slot + R"("cancel":true})").status, 200);
  back.kill9();
  const std::string ownRollouts = readFile(rolloutsFile);
  Agent& c = add("", {.env = on, .manifestPath = a.manifestPath()});
  ASSERT_TRUE(c.start()) << c.stderrText();
  std::vector<std::string> kept;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(a.manifestPath()).parent_path()))
    if (e.path().extension() == ".bak") kept.push_back(e.path().filename().string());
  std::sort(kept.begin(), kept.end());
  ASSERT_EQ(kept.size(), 2u) << c.stderrText();
  EXPECT_TRUE(kept[1].starts_with("manifest.json.rollouts.json.")) << kept[1];
  EXPECT_EQ(readFile((std::filesystem::path(a.manifestPath()).parent_path() / kept[1]).string()),
            ownRollouts);
  EXPECT_TRUE(
      eventually([&] { return readFile(rolloutsFile).find("regression") != std::string::npos; }));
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

// A write whose answer never came is not sent again, and not applied again once a later one
// was acknowledged: a reaches etcd through a proxy that keeps etcd's answers back, then drops
// them with its connections.
TEST_F(Replicas, AWriteWhoseAnswerWasLostIsNotAppliedAgain) {
  support::FaultProxy proxy(cluster.clientPort(0));
  ASSERT_NE(proxy.port(), 0);
  Agent& a = add("http://127.0.0.1:" + std::to_string(proxy.port()));
  Agent& b = add();
  ASSERT_NO_FATAL_FAILURE(startAll());
  // A first publish, so that a's connection for writes is a kept one (and its lease for
  // remembered keys is granted).
  ASSERT_EQ(
      a.post("/v1/publish", publishBody("linux", "amd64", 1), {"Idempotency-Key: k-0"}).status,
      200);
  ASSERT_TRUE(eventually([&] { return version(b, "linux") == 1; }));

  // The proxy's connections end closed, then reset, while a's write waits for its answer.
  int v = 1;
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    proxy.hold();
    Response lost;
    const std::string key = "Idempotency-Key: k-" + std::to_string(v);
    std::thread publisher(
        [&, v] { lost = a.post("/v1/publish", publishBody("linux", "amd64", v + 1), {key}); });
    EXPECT_TRUE(eventually([&] { return version(b, "linux") == v + 1; }, 4));
    ASSERT_EQ(b.post("/v1/publish", publishBody("linux", "amd64", v + 2)).status, 200);
    reset ? proxy.reset() : proxy.drop();
    publisher.join();
    v += 2;

    EXPECT_EQ(lost.status, 200) << "it landed, and a can learn that: " << lost.body;
    for (auto* agent : {&a, &b})
      EXPECT_TRUE(eventually([&] { return version(*agent, "linux") == v; }, 10))
          << "an instance serves " << version(*agent, "linux") << ", after " << v
          << " was acknowledged";
    // The publisher's retries, through either instance, change nothing; its key with another
    // body is refused.
    for (auto* agent : {&a, &b}) {
      EXPECT_EQ(agent->post("/v1/publish", publishBody("linux", "amd64", v - 1), {key}).status,
                200);
      EXPECT_EQ(agent->post("/v1/publish", publishBody("linux", "amd64", v + 5), {key}).status,
                422);
      EXPECT_EQ(version(*agent, "linux"), v) << "a retried publish undid a later one";
    }
  }
  expectSameManifest();
}

// Keys written into etcd beside the service: one of no known form is left out (logged once)
// by every instance, a new one included; a slot changed without the manifest key is read by
// every instance alike.
TEST_F(Replicas, KeysWrittenBesideTheServiceAreReadAlike) {
  const etcd::Layout layout("/replicas/");
  Agent& a = add();
  Agent& b = add();
  ASSERT_NO_FATAL_FAILURE(startAll());
  ASSERT_EQ(a.post("/v1/publish", publishBody("linux", "amd64", 1)).status, 200);
  ASSERT_TRUE(eventually([&] { return version(b, "linux") == 1; }));

  const std::string junk = layout.slotsPrefix("P") + "main/junk";
  ASSERT_TRUE(putBeside(junk, "{}"));
  for (int v = 2; v <= 3; ++v)
    ASSERT_EQ(b.post("/v1/publish", publishBody("linux", "amd64", v)).status, 200);
  EXPECT_TRUE(eventually([&] { return version(a, "linux") == 3; }));
  ASSERT_EQ(a.post("/v1/publish", publishBody("linux", "amd64", 4)).status, 200);
  EXPECT_TRUE(eventually([&] { return version(b, "linux") == 4; }));
  Agent& c = add();
  ASSERT_TRUE(c.start()) << c.stderrText();
  EXPECT_EQ(version(c, "linux"), 4);
  for (auto* agent : {&a, &b, &c}) {
    const std::string log = agent->stderrText();
    const size_t first = log.find(junk);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(junk, first + 1), std::string::npos) << "logged more than once: " << log;
  }

  const std::string slot = layout.slotKey({"P", "main", "stable", "amd64", "64", "linux"});
  std::string value = valueOf(slot);
  const std::string was = R"("version":"4")";
  ASSERT_NE(value.find(was), std::string::npos) << value;
  value.replace(value.find(was), was.size(), R"("version":"9")");
  ASSERT_TRUE(putBeside(slot, value));
  for (auto* agent : {&a, &b, &c})
    EXPECT_TRUE(eventually([&] { return version(*agent, "linux") == 9; }, 10));
  expectSameManifest();
}

// An instance started with a manifest file on a prefix that already holds a state does not
// overwrite the file with its mirror: it is kept beside, once; its own mirror is not.
TEST_F(Replicas, AFileThatWasNotImportedIsKeptBeside) {
  Agent& a = add();
  const std::string file = largeManifest(20);
  Agent& b = add("", {.manifest = file, .writeManifest = true});
  ASSERT_TRUE(a.start()) << a.stderrText();
  ASSERT_EQ(a.post("/v1/publish", publishBody("linux", "amd64", 1)).status, 200);
  ASSERT_TRUE(b.start()) << b.stderrText();
  EXPECT_EQ(version(b, "linux"), 1);
  EXPECT_TRUE(eventually([&] { return b.manifestFile().find("\"P\"") != std::string::npos; }));

  auto kept = [&] {
    std::vector<std::string> out;
    for (const auto& e :
         std::filesystem::directory_iterator(std::filesystem::path(b.manifestPath()).parent_path()))
      if (e.path().extension() == ".bak") out.push_back(e.path().string());
    return out;
  };
  ASSERT_EQ(kept().size(), 1u);
  EXPECT_EQ(support::readFile(kept()[0]), file);
  EXPECT_NE(b.stderrText().find(kept()[0]), std::string::npos) << b.stderrText();

  // Once the mirror has noted its file, a restart finds the file its own.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(b.manifestPath() + ".mirror"); }));
  ASSERT_TRUE(b.restart()) << b.stderrText();
  EXPECT_EQ(kept().size(), 1u) << "the mirror's own file was kept beside";
}

// A product named in the query with bytes that are not UTF-8 is stored as the body's text
// rule reads it: every instance, and a file-mode instance after a restart, answers alike.
TEST_F(Replicas, AQueryProductThatIsNotUtf8IsReadAsTheBodysText) {
  std::string body = publishBody("linux", "amd64", 1);
  body.erase(body.find(R"("product":"P",)"), 14);
  const std::string lookUp = "/v1/manifest?product=%EF%BF%BD";
  Agent& a = add();
  Agent& b = add();
  ASSERT_NO_FATAL_FAILURE(startAll());
  ASSERT_EQ(a.post("/v1/publish?product=%FF", body).status, 200);
  const Response written = a.get(lookUp);
  EXPECT_EQ(written.status, 200) << written.body;
  EXPECT_TRUE(eventually([&] { return b.get(lookUp).body == written.body; }));

  Agent file;
  ASSERT_TRUE(file.start()) << file.stderrText();
  ASSERT_EQ(file.post("/v1/publish?product=%FF", body).status, 200);
  const Response before = file.get(lookUp);
  EXPECT_EQ(before.status, 200) << before.body;
  ASSERT_TRUE(file.restart()) << file.stderrText();
  EXPECT_EQ(file.get(lookUp).body, before.body);
}

// A state whose keys take more than one answer of etcd's can hold (the client reads at most
// 64 MiB) loads: a new instance pages by size.
TEST_F(Replicas, AStateLargerThanOneAnswerLoads) {
  const etcd::Layout layout("/replicas/");
  Agent& a = add();
  ASSERT_TRUE(a.start()) << a.stderrText();
  ASSERT_EQ(a.post("/v1/publish", publishBody("linux", "amd64", 1)).status, 200);
  std::string value = valueOf(layout.slotKey({"P", "main", "stable", "amd64", "64", "linux"}));
  const std::string url = "https://example.com/a.zip";
  ASSERT_NE(value.find(url), std::string::npos) << value;
  value.replace(value.find(url), url.size(), url + "?" + std::string(900 << 10, 'x'));
  a.kill9();                  // not needed further: spares its following and mirroring every key
  constexpr int kSlots = 60;  // 54 MB of values, 72 MB as the gateway's base64
  for (int i = 0; i < kSlots; ++i)
    ASSERT_TRUE(putBeside(
        layout.slotKey({"P", "b" + std::to_string(i), "stable", "amd64", "64", "linux"}), value))
        << i;

  Agent& b = add();
  ASSERT_TRUE(b.start()) << b.stderrText();
  Response last = b.get("/v1/latest/P/b" + std::to_string(kSlots - 1) + "/stable/amd64/64/linux");
  EXPECT_EQ(last.status == 200 ? answeredVersion(last.body) : -1, 1);
  EXPECT_EQ(version(b, "linux"), 1);
}

// An instance cut off from etcd (its proxy holds every answer) says so: /readyz 503 within
// MANIFEST_ETCD_STALE_AFTER + 2 s, a log line, the staleness gauge, and past
// MANIFEST_ETCD_MAX_STALENESS look-ups 503; once etcd answers again it is ready, and serves
// what was published meanwhile, within 2 s.
TEST_F(Replicas, AnInstanceCutOffFromEtcdSaysItIsStale) {
  support::FaultProxy proxy(cluster.clientPort(0));
  ASSERT_NE(proxy.port(), 0);
  const int metricsPort = support::freeLoopbackPort();
  Agent& a = add("http://127.0.0.1:" + std::to_string(proxy.port()),
                 {.env = {{"MANIFEST_ETCD_STALE_AFTER", "2"},
                          {"MANIFEST_ETCD_MAX_STALENESS", "3"},
                          {"METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}}});
  Agent& b = add();
  ASSERT_NO_FATAL_FAILURE(startAll());
  ASSERT_EQ(b.post("/v1/publish", publishBody("linux", "amd64", 1)).status, 200);
  EXPECT_TRUE(eventually([&] { return version(a, "linux") == 1; }));
  EXPECT_EQ(a.get("/readyz").status, 200);
  auto gauge = [&] {
    Connection c(metricsPort);
    c.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto r = c.read(false);
    const std::string name = "\nmanifest_agent_etcd_staleness_seconds ";
    const size_t at = r ? r->body.find(name) : std::string::npos;
    return at == std::string::npos ? -1.0 : std::atof(r->body.c_str() + at + name.size());
  };
  EXPECT_GE(gauge(), 0.0);
  EXPECT_LT(gauge(), 2.0);

  proxy.hold();
  const auto cut = Clock::now();
  EXPECT_TRUE(eventually([&] { return a.get("/readyz").status == 503; }, 4));
  EXPECT_GT(gauge(), 2.0);
  ASSERT_EQ(b.post("/v1/publish", publishBody("linux", "amd64", 2)).status, 200);
  EXPECT_TRUE(eventually([&] { return a.get(latestPath("linux", "amd64")).status == 503; }, 4))
      << "look-ups went on past MANIFEST_ETCD_MAX_STALENESS";
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - cut).count(), 2.0);
  EXPECT_NE(a.get("/readyz").body.find("stale"), std::string::npos);

  proxy.pass();
  EXPECT_TRUE(eventually([&] { return a.get("/readyz").status == 200; }, 2));
  EXPECT_TRUE(eventually([&] { return version(a, "linux") == 2; }, 2));
  const std::string log = a.stderrText();
  EXPECT_NE(log.find("etcd: stale"), std::string::npos) << log;
  EXPECT_NE(log.find("etcd: current again"), std::string::npos) << log;
  // The file mode has no such route: unknown paths are redirected.
  Agent file;
  ASSERT_TRUE(file.start()) << file.stderrText();
  EXPECT_EQ(file.get("/readyz").status, 303);
}

// An instance whose watch, reads and writes go first to a member that stops answering (its
// process frozen, the others healthy) moves them to the others: it serves what the others
// acknowledge, and its own publishes work, within seconds rather than its watch's 30 s
// silence limit.
TEST_F(Replicas, AnInstanceLeavesAMemberThatStoppedAnswering) {
  // A follower is frozen, so that the others keep their leader.
  auto leader = cluster.leader();
  ASSERT_TRUE(leader);
  const int frozen = (*leader + 1) % 3, others[2] = {*leader, (*leader + 2) % 3};
  Agent& a = add(cluster.clientUrl(frozen) + "," + cluster.clientUrl(others[0]) + "," +
                 cluster.clientUrl(others[1]));
  Agent& b = add(cluster.clientUrl(others[0]) + "," + cluster.clientUrl(others[1]));
  ASSERT_NO_FATAL_FAILURE(startAll());
  ASSERT_EQ(a.post("/v1/publish", publishBody("linux", "amd64", 1)).status, 200);
  ASSERT_TRUE(eventually([&] { return version(b, "linux") == 1; }));

  ASSERT_EQ(::kill(cluster.pid(frozen), SIGSTOP), 0);
  ASSERT_EQ(b.post("/v1/publish", publishBody("linux", "amd64", 2)).status, 200);
  EXPECT_TRUE(eventually([&] { return version(a, "linux") == 2; }, 6))
      << "a still follows the member that stopped";
  EXPECT_TRUE(eventually(
      [&] { return a.post("/v1/publish", publishBody("linux", "amd64", 3)).status == 200; }, 15));
  EXPECT_TRUE(eventually([&] { return version(b, "linux") == 3; }));
  ASSERT_EQ(::kill(cluster.pid(frozen), SIGCONT), 0);
  expectSameManifest();
}

// A port already taken stops the start after the follower is running: exit 1, the reason
// logged, and nothing torn down under the follower's feet on the way out.
TEST_F(Replicas, APortAlreadyTakenIsFatalWhileTheFollowerRuns) {
  int port = 0;
  const int taken = support::listenLoopback(port);
  ASSERT_GE(taken, 0);
  Agent& a = add("", {.listen = "127.0.0.1:" + std::to_string(port)});
  EXPECT_FALSE(a.start());
  EXPECT_EQ(a.wait(20000), 1) << a.stderrText();
  EXPECT_NE(a.stderrText().find("address already in use"), std::string::npos) << a.stderrText();
  EXPECT_EQ(a.sanitizerReport(), "");
  ::close(taken);
}

TEST(ReplicaSettings, BadValuesAreFatalAndNameTheVariable) {
  const std::map<std::string, std::string> cases[] = {
      {{"MANIFEST_ETCD_ENDPOINTS", "ftp://127.0.0.1:2379"}},
      {{"MANIFEST_ETCD_ENDPOINTS", "http://127.0.0.1:2379,,http://127.0.0.1:2380"}},
      {{"MANIFEST_ETCD_ENDPOINTS", "http://127.0.0.1:2379"}, {"MANIFEST_ETCD_PREFIX", "/no-slash"}},
      {{"MANIFEST_ETCD_ENDPOINTS", "http://127.0.0.1:2379"}, {"MANIFEST_ETCD_STALE_AFTER", "0"}},
      {{"MANIFEST_ETCD_ENDPOINTS", "http://127.0.0.1:2379"}, {"MANIFEST_ETCD_MAX_STALENESS", "x"}},
  };
  for (const auto& env : cases) {
    Agent agent({.env = env});
    EXPECT_FALSE(agent.start());
    EXPECT_EQ(agent.wait(), 1);
    std::string named = "MANIFEST_ETCD_ENDPOINTS: ";
    for (const auto& [name, value] : env)
      if (name != "MANIFEST_ETCD_ENDPOINTS") named = name + ": ";
    EXPECT_NE(agent.stderrText().find(named), std::string::npos) << agent.stderrText();
  }
}

// With the history on, every instance serves one history: entries made through either, each
// seq above the one before, the oldest beyond HISTORY_KEEP dropped from etcd too, and a
// rollback through one served by the other.
TEST_F(Replicas, InstancesShareOneHistoryWithGrowingSeq) {
  Agent::Options on;
  on.env = {{"HISTORY", "1"}, {"HISTORY_KEEP", "3"}};
  Agent& a = add("", on);
  Agent& b = add("", on);
  ASSERT_NO_FATAL_FAILURE(startAll());
  for (int v = 1; v <= 6; ++v) {
    Agent& through = v % 2 == 1 ? a : b;
    ASSERT_EQ(through.post("/v1/publish", publishBody("linux", "amd64", v)).status, 200);
    // The next publish goes through the other instance, on the state this one made.
    ASSERT_TRUE(eventually([&] { return version(v % 2 == 1 ? b : a, "linux") == v; }));
  }
  std::string served;
  ASSERT_TRUE(eventually([&] {
    served = a.get("/v1/history?os=linux").body;
    return served == b.get("/v1/history?os=linux").body;
  })) << served;
  auto seqs = [](const std::string& body) {
    std::vector<int64_t> out;
    for (size_t at = body.find("\"seq\":"); at != std::string::npos;
         at = body.find("\"seq\":", at + 1))
      out.push_back(std::stoll(body.substr(at + 6)));
    return out;
  };
  const std::vector<int64_t> kept = seqs(served);
  ASSERT_EQ(kept.size(), 3u) << served;
  EXPECT_GT(kept[0], kept[1]);
  EXPECT_GT(kept[1], kept[2]);
  auto keys = cluster.post(0, etcd::kRangePath,
                           etcd::rangeRequestJson({.key = "/replicas/history/",
                                                   .rangeEnd = etcd::rangeEnd("/replicas/history/"),
                                                   .keysOnly = true}));
  ASSERT_TRUE(keys);
  auto range = etcd::parseRangeResponse(keys->body);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->kvs.size(), 3u);

  // Back to version 5 (the second newest) through b; a serves it and the entry.
  Response r = b.post("/v1/rollback", R"({"product":"P","branch":"main","channel":"stable",)"
                                      R"("arch":"amd64","bit":"64","os":"linux","to":)" +
                                          std::to_string(kept[1]) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(eventually([&] { return version(a, "linux") == 5; }));
  EXPECT_TRUE(eventually([&] {
    const std::vector<int64_t> now = seqs(a.get("/v1/history?os=linux&limit=1").body);
    return now.size() == 1 && now[0] > kept[0];
  }));
}

}  // namespace
}  // namespace itest
