// The gateway's messages as a real etcd answers them: ranges, transactions with a compare that
// holds or fails, the request limits, and watch streams (events, progress, a compacted start).
#include <chrono>

#include "etcd_test_util.h"
#include "store/etcd/layout.h"

namespace etcdtest {
namespace {

using etcd::Compare;
using etcd::Event;
using etcd::WatchResponse;

TEST_F(ClusterTest, RangesByPrefixRevisionAndLimit) {
  const etcd::Layout layout("/gw/");
  const etcd::Slot a{"a", "main", "stable", "amd64", "64", "linux"};
  const etcd::Slot ab{"ab", "main", "stable", "amd64", "64", "linux"};
  const etcd::Slot odd{"a b/c", "", "stable", "amd64", "64", "caf\xc3\xa9"};
  auto first = put(0, layout.slotKey(a), "v1");
  ASSERT_TRUE(first) << first.error().message;
  const int64_t rev1 = first->header.revision;
  ASSERT_TRUE(put(0, layout.slotKey(ab), std::string("\0\xff", 2)));
  ASSERT_TRUE(put(0, layout.slotKey(odd), "v3"));
  ASSERT_TRUE(put(0, layout.slotKey(a), "v2"));

  // One product's range holds only it, read from another member.
  auto prefix = layout.slotsPrefix("a");
  auto mine = range(1, {.key = prefix, .rangeEnd = etcd::rangeEnd(prefix)});
  ASSERT_TRUE(mine) << mine.error().message;
  ASSERT_EQ(mine->kvs.size(), 1u);
  EXPECT_EQ(mine->kvs[0].value, "v2");
  EXPECT_EQ(mine->kvs[0].version, 2);
  EXPECT_EQ(mine->kvs[0].createRevision, rev1);
  EXPECT_GT(mine->kvs[0].modRevision, rev1);
  EXPECT_EQ(mine->header.revision, mine->kvs[0].modRevision);

  // The whole prefix: every key back as written, each parsing to its slot.
  auto all = range(2, {.key = layout.prefix(), .rangeEnd = etcd::rangeEnd(layout.prefix())});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->kvs.size(), 3u);
  std::map<std::string, std::string> values;
  for (const auto& kv : all->kvs) {
    auto key = layout.parse(kv.key);
    ASSERT_TRUE(key && std::holds_alternative<etcd::Slot>(*key)) << kv.key;
    values[std::get<etcd::Slot>(*key).product] = kv.value;
  }
  EXPECT_EQ(values, (std::map<std::string, std::string>{
                        {"a", "v2"}, {"ab", std::string("\0\xff", 2)}, {"a b/c", "v3"}}));

  // An older revision, a limit, keys only.
  auto old = range(0, {.key = layout.slotKey(a), .revision = rev1});
  ASSERT_TRUE(old);
  ASSERT_EQ(old->kvs.size(), 1u);
  EXPECT_EQ(old->kvs[0].value, "v1");
  auto limited = range(0, {.key = layout.prefix(),
                           .rangeEnd = etcd::rangeEnd(layout.prefix()),
                           .limit = 2,
                           .keysOnly = true});
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->kvs.size(), 2u);
  EXPECT_TRUE(limited->more);
  EXPECT_EQ(limited->count, 3);
  EXPECT_EQ(limited->kvs[0].value, "");
  auto future = range(0, {.key = "k", .revision = all->header.revision + 100});
  ASSERT_FALSE(future);
  EXPECT_EQ(future.error().code, etcd::kCodeOutOfRange);
}

TEST_F(ClusterTest, TxnComparesAModRevision) {
  auto made = put(0, "/gw/manifest", "m1");
  ASSERT_TRUE(made);
  const int64_t rev = made->header.revision;

  etcd::TxnRequest change;
  change.compare = {{.key = "/gw/manifest", .target = Compare::Target::Mod, .number = rev}};
  change.success = {etcd::Put{"/gw/manifest", "m2"}, etcd::Put{"/gw/products/p", "p"}};
  change.failure = {etcd::RangeRequest{.key = "/gw/manifest"}};
  auto won = txn(1, change);
  ASSERT_TRUE(won) << won.error().message;
  EXPECT_TRUE(won->succeeded);
  EXPECT_EQ(won->header.revision, rev + 1);  // one transaction, one revision
  ASSERT_EQ(won->responses.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<etcd::PutResponse>(won->responses[0]));

  // The same change again: the compare fails, nothing is written, the failure branch reads.
  auto lost = txn(2, change);
  ASSERT_TRUE(lost) << lost.error().message;
  EXPECT_FALSE(lost->succeeded);
  EXPECT_EQ(lost->header.revision, rev + 1);
  ASSERT_EQ(lost->responses.size(), 1u);
  const auto& read = std::get<etcd::RangeResponse>(lost->responses[0]);
  ASSERT_EQ(read.kvs.size(), 1u);
  EXPECT_EQ(read.kvs[0].value, "m2");
  EXPECT_EQ(read.kvs[0].modRevision, rev + 1);
}

// "Prefix still empty": version 0 over the prefix's range holds until one key is there.
TEST_F(ClusterTest, TxnGuardedByAnEmptyPrefixRunsOnce) {
  const std::string prefix = "/import/";
  etcd::TxnRequest import;
  import.compare = {{.key = prefix,
                     .rangeEnd = etcd::rangeEnd(prefix),
                     .target = Compare::Target::Version,
                     .number = 0}};
  import.success = {etcd::Put{prefix + "manifest", "first"}};
  ASSERT_TRUE(put(0, "/importer", "a key just outside the prefix"));
  auto once = txn(0, import);
  ASSERT_TRUE(once);
  EXPECT_TRUE(once->succeeded);
  import.success = {etcd::Put{prefix + "manifest", "second"}};
  auto twice = txn(1, import);
  ASSERT_TRUE(twice);
  EXPECT_FALSE(twice->succeeded);
  EXPECT_EQ(get(2, prefix + "manifest"), "first");
}

TEST_F(ClusterTest, RequestsPastTheDefaultLimitsAreRefused) {
  etcd::TxnRequest many;
  for (size_t i = 0; i < etcd::kMaxTxnOps; ++i)
    many.success.push_back(etcd::Put{"/ops/" + std::to_string(i), "x"});
  auto manyFit = txn(0, many);
  ASSERT_TRUE(manyFit) << manyFit.error().message;
  EXPECT_TRUE(manyFit->succeeded);
  many.success.push_back(etcd::Put{"/ops/one-more", "x"});
  auto tooMany = txn(0, many);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().code, etcd::kCodeInvalidArgument);
  EXPECT_EQ(tooMany.error().message, "etcdserver: too many operations in txn request");

  // The byte limit counts the binary form that txnRequestBytes measures: the largest request
  // withinLimits allows passes, one a byte over kMaxRequestBytes is refused.
  auto sized = [](size_t bytes) {
    etcd::TxnRequest t;
    t.success.push_back(etcd::Put{"/big", std::string(bytes, 'x')});
    while (etcd::txnRequestBytes(t) != bytes) {
      auto& value = std::get<etcd::Put>(t.success[0]).value;
      value.resize(value.size() + bytes - etcd::txnRequestBytes(t));
    }
    return t;
  };
  auto largest = sized(etcd::kMaxRequestBytes - etcd::kRequestWrapBytes);
  EXPECT_TRUE(etcd::withinLimits(largest));
  auto fits = txn(0, largest, 20000);
  ASSERT_TRUE(fits) << fits.error().message;
  auto over = sized(etcd::kMaxRequestBytes + 1);
  EXPECT_FALSE(etcd::withinLimits(over));
  auto tooLarge = txn(0, over, 20000);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().code, etcd::kCodeInvalidArgument);
  EXPECT_EQ(tooLarge.error().message, "etcdserver: request is too large");
}

TEST_F(ClusterTest, ARangeAnswersBeyondTheRequestLimit) {
  const std::string value(1 << 20, 'v');
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(put(0, "/large/" + std::to_string(i), value, 20000));
  auto all = range(1, {.key = "/large/", .rangeEnd = etcd::rangeEnd("/large/")}, 20000);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->kvs.size(), 6u);
  for (const auto& kv : all->kvs) EXPECT_EQ(kv.value, value);
}

TEST_F(ClusterTest, WatchStreamsEventsAndProgressFromAnotherMember) {
  auto start = put(0, "/w/a", "0");
  ASSERT_TRUE(start);
  const int64_t from = start->header.revision + 1;

  Watch watch(cluster, 2,
              {.key = "/w/",
               .rangeEnd = etcd::rangeEnd("/w/"),
               .startRevision = from,
               .progressNotify = true});
  ASSERT_TRUE(watch.open());
  auto created = watch.next();
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->created);
  EXPECT_EQ(created->watchId, 0);

  // Idle: a progress notification carries the current revision and nothing else.
  auto progress = watch.next(5000);
  ASSERT_TRUE(progress);
  EXPECT_TRUE(progress->progressNotify());
  EXPECT_EQ(progress->header.revision, from - 1);

  etcd::TxnRequest both;
  both.success = {etcd::Put{"/w/a", "1"}, etcd::Put{"/w/b", "2"}};
  auto written = txn(1, both);
  ASSERT_TRUE(written);
  etcd::TxnRequest gone;
  gone.success = {etcd::DeleteRange{"/w/a", ""}};
  auto deleted = txn(0, gone);
  ASSERT_TRUE(deleted);
  ASSERT_TRUE(put(0, "/x/outside", "not watched"));

  // Both puts of one transaction share its revision; the delete has the next one.
  std::vector<Event> events;
  while (events.size() < 3) {
    auto m = watch.nextEvents();
    ASSERT_TRUE(m) << "only " << events.size() << " events";
    events.insert(events.end(), m->events.begin(), m->events.end());
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, Event::Type::Put);
  EXPECT_EQ(events[0].kv,
            (etcd::KeyValue{"/w/a", "1", start->header.revision, written->header.revision, 2}));
  EXPECT_EQ(events[1].kv.key, "/w/b");
  EXPECT_EQ(events[1].kv.modRevision, written->header.revision);
  EXPECT_EQ(events[2].type, Event::Type::Delete);
  EXPECT_EQ(events[2].kv.key, "/w/a");
  EXPECT_EQ(events[2].kv.modRevision, deleted->header.revision);
  EXPECT_EQ(events[2].kv.value, "");

  // A later progress notification has moved on to the unwatched put's revision.
  std::optional<WatchResponse> later;
  for (int i = 0; i < 10 && (!later || !later->progressNotify()); ++i) later = watch.next(3000);
  ASSERT_TRUE(later && later->progressNotify());
  EXPECT_EQ(later->header.revision, deleted->header.revision + 1);
}

TEST_F(ClusterTest, WatchFromACompactedRevisionIsCanceled) {
  std::optional<etcd::GatewayResult<etcd::TxnResponse>> last;
  for (int i = 0; i < 5; ++i) last = put(0, "/c/k", std::to_string(i));
  ASSERT_TRUE(last && *last);
  const int64_t now = (*last)->header.revision;
  ASSERT_TRUE(cluster.compact(now - 1));

  Watch stale(cluster, 1, {.key = "/c/", .rangeEnd = etcd::rangeEnd("/c/"), .startRevision = 2});
  ASSERT_TRUE(stale.open());
  auto created = stale.next();
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->created);
  auto canceled = stale.next();
  ASSERT_TRUE(canceled);
  EXPECT_TRUE(canceled->canceled);
  EXPECT_EQ(canceled->compactRevision, now - 1);
  EXPECT_TRUE(canceled->events.empty());
  EXPECT_FALSE(canceled->progressNotify());

  // The compacted revision itself is still readable by a watch, and a range below it is not.
  Watch fresh(cluster, 2,
              {.key = "/c/", .rangeEnd = etcd::rangeEnd("/c/"), .startRevision = now - 1});
  ASSERT_TRUE(fresh.open());
  ASSERT_TRUE(fresh.next());
  auto events = fresh.nextEvents();
  ASSERT_TRUE(events);
  EXPECT_EQ(events->events.at(0).kv.modRevision, now - 1);
  auto below = range(0, {.key = "/c/k", .revision = now - 2});
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().code, etcd::kCodeOutOfRange);
  EXPECT_FALSE(cluster.compact(now - 2));
}

// A watch opened with etcd's require-leader option ends when its member loses the leader
// (the others stopped); one opened without it stays open, bringing nothing.
TEST_F(ClusterTest, ARequireLeaderWatchEndsWhenTheMemberLosesItsLeader) {
  const std::string create = etcd::watchCreateRequestJson({.key = "/w/", .rangeEnd = "/w0"});
  const std::string path(etcd::kWatchPath);
  support::HttpStream led(cluster.clientPort(0), "POST", path, create,
                          {"Grpc-Metadata-hasleader: true"});
  support::HttpStream plain(cluster.clientPort(0), "POST", path, create);
  ASSERT_TRUE(led.readHead(5000) && led.status() == 200);
  ASSERT_TRUE(plain.readHead(5000) && plain.status() == 200);
  cluster.stop(1);
  cluster.stop(2);
  // The end: the stream closes, or carries an error message; within the election timeouts.
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!led.ended() && said.find("\"error\"") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    said += led.readBody(500);
  EXPECT_TRUE(led.ended() || said.find("\"error\"") != std::string::npos) << said;
  std::string quiet = plain.readBody(200);
  EXPECT_FALSE(plain.ended()) << quiet;
}

}  // namespace
}  // namespace etcdtest
