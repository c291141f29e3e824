// Two instances and a three-member etcd cluster, each process in a network namespace of its
// own, parted by nftables rules while both instances publish and serve: no acknowledged
// publish is lost, no instance serves a state older than one it served or acknowledged, a
// cut-off instance says it is stale and catches up once the network heals. Skipped where
// network namespaces cannot be made (not root).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "etcd_cluster.h"
#include "harness.h"
#include "netns.h"
#include "replicas.h"

namespace itest {
namespace {

constexpr int kStaleAfter = 2;  // MANIFEST_ETCD_STALE_AFTER of both instances

class ReplicaPartitions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lab.error().empty()) GTEST_SKIP() << "no network namespaces: " << lab.error();
    support::EtcdCluster::Options options;
    for (const char* name : {"m0", "m1", "m2"}) {
      auto node = lab.add(name);
      ASSERT_TRUE(node) << lab.error();
      options.netns.push_back(node->netns);
      options.hosts.push_back(node->address);
    }
    for (const char* name : {"a", "b"}) {
      auto node = lab.add(name);
      ASSERT_TRUE(node) << lab.error();
      nodes.push_back(*node);
    }
    cluster = std::make_unique<support::EtcdCluster>(options);
    ASSERT_TRUE(cluster->start()) << cluster->error();
    auto found = cluster->leader();
    ASSERT_TRUE(found);
    leader = *found;
  }

  // Instance i (0 is a, 1 is b), its endpoints the members in the order given.
  Agent& start(int i, const std::vector<int>& members) {
    std::string endpoints;
    for (int m : members) endpoints += (endpoints.empty() ? "" : ",") + cluster->clientUrl(m);
    agents[i] = std::make_unique<Agent>(
        Agent::Options{.env = {{"MANIFEST_ETCD_ENDPOINTS", endpoints},
                               {"MANIFEST_ETCD_PREFIX", "/partitions/"},
                               {"MANIFEST_ETCD_STALE_AFTER", std::to_string(kStaleAfter)}},
                       .netns = nodes[size_t(i)].netns,
                       .host = nodes[size_t(i)].address});
    EXPECT_TRUE(agents[i]->start()) << agents[i]->stderrText();
    return *agents[i];
  }

  std::vector<std::string> addresses(const std::vector<int>& members,
                                     const std::vector<int>& instances) const {
    std::vector<std::string> out;
    for (int m : members) out.push_back(cluster->host(m));
    for (int i : instances) out.push_back(nodes[size_t(i)].address);
    return out;
  }

  int follower(int n) const { return (leader + 1 + n) % 3; }
  static int ready(Agent& a) { return a.get("/readyz").status; }

  // Runs the traffic through both instances, cuts side from other, and heals. The instances
  // in cutOff must say they are stale within kStaleAfter + 2 s of the cut and be ready again
  // within 2 s of the heal, serving then what the others acknowledged before it; the others
  // go on publishing throughout. Afterwards: the history holds no read older than what came
  // before it on its instance, and both serve every acknowledged publish.
  void partition(const std::vector<std::string>& side, const std::vector<std::string>& other,
                 const std::vector<int>& cutOff) {
    Agent& a = *agents[0];
    Agent& b = *agents[1];
    Traffic traffic({&a, &b});
    EXPECT_TRUE(traffic.progresses(0) && traffic.progresses(1));
    for (Agent* agent : {&a, &b}) EXPECT_EQ(ready(*agent), 200);

    ASSERT_TRUE(lab.cut(side, other)) << lab.error();
    for (int i : cutOff)
      EXPECT_TRUE(eventually([&] { return ready(*agents[i]) == 503; }, kStaleAfter + 2))
          << "instance " << i << " did not say it is stale";
    for (int slot = 0; slot < 2; ++slot) {
      if (std::find(cutOff.begin(), cutOff.end(), slot) != cutOff.end()) continue;
      // Well before the watch's 30 s silence limit: a watch left on a member cut off must
      // not hold up this instance's publishes.
      EXPECT_TRUE(traffic.progresses(slot, 10))
          << "publishes through instance " << slot << " stopped";
      EXPECT_TRUE(eventually([&] { return ready(*agents[slot]) == 200; }, kStaleAfter + 2));
    }

    const int acked[2] = {traffic.acked(0), traffic.acked(1)};
    ASSERT_TRUE(lab.heal()) << lab.error();
    for (int i : cutOff) {
      EXPECT_TRUE(eventually([&] { return ready(*agents[i]) == 200; }, 2))
          << "instance " << i << " not ready within 2 s of the heal; its log:\n"
          << agents[i]->stderrText();
      for (int slot = 0; slot < 2; ++slot)
        EXPECT_TRUE(eventually(
            [&] { return servedVersion(*agents[i], Traffic::kOses[slot]) >= acked[slot]; }, 2))
            << "instance " << i << " did not catch up on slot " << slot << " within 2 s";
    }
    EXPECT_TRUE(traffic.progresses(0) && traffic.progresses(1)) << "publishes after the heal";
    traffic.stop();

    EXPECT_GT(traffic.history.reads(), 0u);
    for (const auto& v : traffic.history.violations()) ADD_FAILURE() << v;
    for (int slot = 0; slot < 2; ++slot)
      for (Agent* agent : {&a, &b})
        EXPECT_TRUE(eventually(
            [&] { return servedVersion(*agent, Traffic::kOses[slot]) >= traffic.acked(slot); }, 5))
            << "an acknowledged publish of slot " << slot << " is not served";
  }

  support::NetLab lab;  // made first, gone last: the processes end before their namespaces
  std::vector<support::NetLab::Node> nodes;  // a, b
  std::unique_ptr<support::EtcdCluster> cluster;
  std::unique_ptr<Agent> agents[2];
  int leader = -1;
};

// A follower and instance a, cut from the other two members and instance b; both instances
// name the cut-off member first.
TEST_F(ReplicaPartitions, Minority) {
  const int alone = follower(0);
  start(0, {alone, leader, follower(1)});
  start(1, {alone, follower(1), leader});
  ASSERT_FALSE(HasFailure());
  partition(addresses({alone}, {0}), addresses({leader, follower(1)}, {1}), {0});
}

// Instance a cut from every member.
TEST_F(ReplicaPartitions, InstanceAlone) {
  start(0, {leader, follower(0), follower(1)});
  start(1, {follower(0), follower(1), leader});
  ASSERT_FALSE(HasFailure());
  partition(addresses({}, {0}), addresses({0, 1, 2}, {1}), {0});
}

// The leader cut from the other members and from both instances, which name it first.
TEST_F(ReplicaPartitions, LeaderAlone) {
  start(0, {leader, follower(0), follower(1)});
  start(1, {leader, follower(1), follower(0)});
  ASSERT_FALSE(HasFailure());
  partition(addresses({leader}, {}), addresses({follower(0), follower(1)}, {0, 1}), {});
}

}  // namespace
}  // namespace itest
