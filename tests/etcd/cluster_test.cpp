// The test cluster itself: it starts, replicates, elects a new leader and loses and regains
// its quorum. Times are printed, not asserted.
#include <cstdio>

#include "etcd_test_util.h"

namespace etcdtest {
namespace {

using Clock = std::chrono::steady_clock;

TEST_F(ClusterTest, APutThroughOneMemberIsReadFromAnother) {
  ASSERT_TRUE(put(0, "/t/shared", "from m0"));
  EXPECT_EQ(get(2, "/t/shared"), "from m0");
  EXPECT_EQ(get(1, "/t/shared"), "from m0");
}

TEST_F(ClusterTest, KilledLeaderIsReplacedAndCatchesUpOnRestart) {
  auto leader = cluster.leader();
  ASSERT_TRUE(leader);
  ASSERT_TRUE(put(*leader, "/t/before", "1"));

  auto start = Clock::now();
  cluster.kill(*leader);
  auto next = cluster.leader(15000);
  ASSERT_TRUE(next) << "no new leader";
  EXPECT_NE(*next, *leader);
  std::printf("new leader after %.2f s\n", secondsSince(start));
  int other = 3 - *leader - *next;
  ASSERT_TRUE(put(other, "/t/after", "2"));
  EXPECT_EQ(get(*next, "/t/before"), "1");

  ASSERT_TRUE(cluster.restart(*leader)) << cluster.logTail(*leader);
  EXPECT_EQ(get(*leader, "/t/after"), "2");
  EXPECT_TRUE(cluster.leader());
}

// Without quorum a write times out (and is not acknowledged); the survivor's watch stays open,
// and once the quorum is back it carries the writes made after it.
TEST_F(ClusterTest, WritesFailWithoutQuorumAndWorkWhenItReturns) {
  const int survivor = 0;
  auto before = put(survivor, "/t/k", "before");
  ASSERT_TRUE(before);
  Watch watch(cluster, survivor,
              {.key = "/t/", .rangeEnd = "/t0", .startRevision = before->header.revision + 1});
  ASSERT_TRUE(watch.open());
  ASSERT_TRUE(watch.next());  // created
  cluster.stop(1);
  cluster.stop(2);

  // The write must not be acknowledged: an etcd error, or no answer within the client's wait.
  auto start = Clock::now();
  auto lost = put(survivor, "/t/k", "during", 15000);
  std::printf("write without quorum ended after %.2f s: %s\n", secondsSince(start),
              lost ? "acknowledged" : lost.error().message.c_str());
  EXPECT_FALSE(lost);

  ASSERT_TRUE(cluster.restart(1, false));
  ASSERT_TRUE(cluster.restart(2, false));
  start = Clock::now();
  std::optional<etcd::GatewayResult<etcd::TxnResponse>> after;
  while ((!after || !*after) && secondsSince(start) < 30) after = put(survivor, "/t/k", "after");
  std::printf("writes work again %.2f s after the restart\n", secondsSince(start));
  ASSERT_TRUE(after && *after);
  for (int i = 0; i < cluster.size(); ++i) {
    ASSERT_TRUE(cluster.waitHealthy(i, 20000)) << cluster.logTail(i);
    EXPECT_EQ(get(i, "/t/k"), "after") << i;
  }

  // The timed-out write may still have been committed once the quorum returned: an unknown
  // outcome, not a refusal. Either way the watch ends on the acknowledged one.
  std::optional<etcd::KeyValue> seen;
  while (!seen || seen->modRevision < (*after)->header.revision) {
    auto m = watch.nextEvents();
    ASSERT_TRUE(m) << "the watch stopped after the quorum returned";
    seen = m->events.back().kv;
  }
  EXPECT_EQ(seen->value, "after");
}

}  // namespace
}  // namespace etcdtest
