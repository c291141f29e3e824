// What the etcd tests share: a started cluster per test, and puts and reads through the
// gateway's messages.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "etcd_cluster.h"
#include "store/etcd/gateway.h"

namespace etcdtest {

using support::EtcdCluster;

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cluster.start()) << cluster.error(); }

  // A transaction of puts through member; its answer, or the reason there is none.
  etcd::GatewayResult<etcd::TxnResponse> txn(int member, const etcd::TxnRequest& t,
                                             int timeoutMs = 5000) {
    auto answer = cluster.post(member, etcd::kTxnPath, etcd::txnRequestJson(t), timeoutMs);
    if (!answer) return error::fail(error::Kind::Transfer, "no answer");
    return etcd::parseTxnResponse(answer->body);
  }
  etcd::GatewayResult<etcd::TxnResponse> put(int member, const std::string& key,
                                             const std::string& value, int timeoutMs = 5000) {
    etcd::TxnRequest t;
    t.success.push_back(etcd::Put{key, value});
    return txn(member, t, timeoutMs);
  }
  etcd::GatewayResult<etcd::RangeResponse> range(int member, const etcd::RangeRequest& r,
                                                 int timeoutMs = 5000) {
    auto answer = cluster.post(member, etcd::kRangePath, etcd::rangeRequestJson(r), timeoutMs);
    if (!answer) return error::fail(error::Kind::Transfer, "no answer");
    return etcd::parseRangeResponse(answer->body);
  }
  // The value of key as member reads it (linearizable); none when missing or unreadable.
  std::optional<std::string> get(int member, const std::string& key) {
    auto r = range(member, {.key = key});
    if (!r || r->kvs.empty()) return std::nullopt;
    return r->kvs[0].value;
  }

  EtcdCluster cluster;
};

// A watch stream opened on one member, read with bounded waits.
class Watch {
 public:
  Watch(const EtcdCluster& cluster, int member, const etcd::WatchCreate& create,
        const std::vector<std::string>& headers = {})
      : http_(cluster.clientPort(member), "POST", std::string(etcd::kWatchPath),
              etcd::watchCreateRequestJson(create), headers) {}
  bool ended() const { return http_.ended(); }

  bool open() { return http_.ok() && http_.readHead(5000) && http_.status() == 200; }

  // The next message within timeoutMs; none when none came whole.
  std::optional<etcd::WatchResponse> next(int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      if (auto m = stream_.next()) {
        EXPECT_TRUE(*m) << m->error().message;
        if (*m) return **m;
        return std::nullopt;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || http_.ended()) return std::nullopt;
      stream_.feed(http_.readBody(int(left)));
    }
  }

  // The next message that carries events, skipping progress notifications.
  std::optional<etcd::WatchResponse> nextEvents(int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = next(timeoutMs);
      if (!m || !m->events.empty()) return m;
    }
    return std::nullopt;
  }

 private:
  support::HttpStream http_;
  etcd::WatchStream stream_;
};

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace etcdtest
