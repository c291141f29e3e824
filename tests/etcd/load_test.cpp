// Loading a whole prefix page by page from a real cluster: pages sized by the bytes per key
// read, so that values of one size are never asked for in an answer too long to read, and a
// page that is too long after all is halved until it fits.
#include <string>

#include "etcd_test_util.h"
#include "store/etcd/endpoints.h"
#include "store/etcd/etcd_backend.h"

namespace etcdtest {
namespace {

class LoadTest : public ClusterTest {
 protected:
  // count keys <prefix><name><i> of size bytes, 100 to a transaction.
  void putMany(const std::string& name, int count, size_t size) {
    etcd::TxnRequest t;
    for (int i = 0; i < count; ++i) {
      char index[16];
      std::snprintf(index, sizeof index, "%04d", i);
      t.success.push_back(etcd::Put{"/load/" + name + index, std::string(size, name[0])});
      if (t.success.size() == 100 || i == count - 1) {
        auto r = txn(0, t, 20000);
        ASSERT_TRUE(r) << r.error().message;
        t.success.clear();
      }
    }
  }
  etcd::Loaded load(size_t bodyLimit) {
    auto urls = etcd::parseEndpoints(cluster.endpoints());
    EXPECT_TRUE(urls);
    etcd::Endpoints endpoints(*urls, std::chrono::seconds(20), bodyLimit);
    auto loaded = etcd::loadAll(endpoints, etcd::Layout("/load/"));
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? std::move(*loaded) : etcd::Loaded{};
  }
};

TEST_F(LoadTest, PagesAreSizedByTheBytesPerKey) {
  ASSERT_NO_FATAL_FAILURE(putMany("a", 100, 10'000));  // 13 KB a key as base64
  const etcd::Loaded loaded = load(256 << 10);
  ASSERT_EQ(loaded.keys.size(), 100u);
  for (const auto& [key, value] : loaded.keys) ASSERT_EQ(value, std::string(10'000, 'a')) << key;
  EXPECT_EQ(loaded.refused, 0u);
  EXPECT_GT(loaded.pages, 5u);  // 64 KiB a page, the first 16 keys
}

TEST_F(LoadTest, APageTooLongAfterAllIsHalvedUntilItFits) {
  ASSERT_NO_FATAL_FAILURE(putMany("a", 200, 100));
  ASSERT_NO_FATAL_FAILURE(putMany("b", 20, 60'000));  // 80 KB a key as base64
  const etcd::Loaded loaded = load(256 << 10);
  ASSERT_EQ(loaded.keys.size(), 220u);
  EXPECT_EQ(loaded.keys.rbegin()->second, std::string(60'000, 'b'));
  EXPECT_EQ(loaded.mods.size(), 220u);
  EXPECT_GT(loaded.refused, 0u);
}

}  // namespace
}  // namespace etcdtest
