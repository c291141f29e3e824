/*
 * Checks the translation between the etcd client's structs and the JSON spoken by etcd's gRPC
 * gateway, with no server involved. For requests, a struct is turned into text, which is parsed
 * again and compared with the expected object, so member order and spacing don't matter. For
 * answers, literal bodies are parsed into structs, or into an error whose code tells a refusal by
 * etcd from a body that can't be read. Watch answers form a stream, fed in pieces and drained
 * message by message.
 */
#include "store/etcd/gateway.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace etcd {
namespace {

namespace bj = boost::json;

// Boost.JSON throws on text that isn't JSON, so a malformed body ends the test instead of
// comparing unequal. The object is returned by value because the parsed document is a temporary.
bj::object parsed(const std::string& text) { return bj::parse(text).as_object(); }

// Request bodies: base64 bytes, numbers as strings, and members left out at their defaults.
TEST(GatewayTest, RequestsUseTheGatewaysNamesAndEncodings) {
  EXPECT_EQ(parsed(rangeRequestJson({.key = "k"})), parsed(R"({"key":"aw=="})"));
  // The range runs from /p/ up to but not including /p0, which covers the prefix because 0 is the
  // byte after the slash. Both are three bytes long, so their base64 has no padding, unlike the
  // one-byte k.
  EXPECT_EQ(parsed(rangeRequestJson(
                {.key = "/p/", .rangeEnd = "/p0", .revision = 7, .limit = 2, .keysOnly = true})),
            parsed(R"({"key":"L3Av","range_end":"L3Aw","revision":"7","limit":"2",
                       "keys_only":true})"));

  TxnRequest txn;
  // The second compare sets no number, yet version is expected as 0: the value compared with is
  // written even when it is zero, and so is the default EQUAL result. An empty range end is still
  // left out.
  txn.compare = {{.key = "m", .target = Compare::Target::Mod, .number = 5},
                 {.key = "/p/", .rangeEnd = "/p0", .target = Compare::Target::Version},
                 {.key = "v",
                  .target = Compare::Target::Value,
                  .result = Compare::Result::NotEqual,
                  .value = "x"}};
  txn.success = {Put{"a", "1"}, DeleteRange{"b", ""}};
  txn.failure = {RangeRequest{.key = "m"}};
  EXPECT_EQ(parsed(txnRequestJson(txn)), parsed(R"({
    "compare":[
      {"key":"bQ==","target":"MOD","result":"EQUAL","mod_revision":"5"},
      {"key":"L3Av","range_end":"L3Aw","target":"VERSION","result":"EQUAL","version":"0"},
      {"key":"dg==","target":"VALUE","result":"NOT_EQUAL","value":"eA=="}],
    "success":[{"request_put":{"key":"YQ==","value":"MQ=="}},
               {"request_delete_range":{"key":"Yg=="}}],
    "failure":[{"request_range":{"key":"bQ=="}}]})"));

  EXPECT_EQ(parsed(watchCreateRequestJson(
                {.key = "a", .rangeEnd = "b", .startRevision = 9, .progressNotify = true})),
            parsed(R"({"create_request":{"key":"YQ==","range_end":"Yg==","start_revision":"9",
                       "progress_notify":true}})"));

  // Binary size: a compare of a mod revision (9 bytes) and a put of one-byte texts (10).
  TxnRequest small;
  // In protobuf the compare takes 2 bytes for the target, 3 for the key, 2 for the revision and 2
  // for the tag and length around them; EQUAL is zero and takes none. The put takes 3 each for key
  // and value, 2 for its own wrapper and 2 for the operation's.
  small.compare = {{.key = "m", .target = Compare::Target::Mod, .number = 5}};
  small.success = {Put{"a", "1"}};
  EXPECT_EQ(txnRequestBytes(small), 19u);

  TxnRequest full;
  full.success.assign(kMaxTxnOps, Put{"k", "v"});
  EXPECT_TRUE(withinOpLimit(full));
  // The success branch stays at the limit, which is allowed, so only the extra operation in the
  // failure branch can turn the answer to false.
  full.failure.assign(kMaxTxnOps + 1, Put{"k", "v"});
  EXPECT_FALSE(withinOpLimit(full));
}

// Answers as etcd 3.4's gateway writes them.
TEST(GatewayTest, ParsesRangeAndTxnAnswers) {
  auto range = parseRangeResponse(
      R"({"header":{"cluster_id":"15118495548433857066","member_id":"13668033151171901709",)"
      R"("revision":"2","raft_term":"2"},"kvs":[{"key":"Zm9v","create_revision":"2",)"
      R"("mod_revision":"2","version":"1","value":"YmFy"}],"count":"1"})");
  ASSERT_TRUE(range) << range.error().message;
  EXPECT_EQ(range->header.revision, 2);
  // This id is above 2^63, so it fits an unsigned 64-bit integer but not a signed one.
  EXPECT_EQ(range->header.memberId, 13668033151171901709u);
  ASSERT_EQ(range->kvs.size(), 1u);
  EXPECT_EQ(range->kvs[0], (KeyValue{"foo", "bar", 2, 2, 1}));
  EXPECT_FALSE(range->more);

  auto empty = parseRangeResponse(R"({"header":{"revision":"2"}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->kvs.empty());
  EXPECT_EQ(empty->count, 0);

  // A failed compare leaves "succeeded" out and answers with the failure branch.
  auto failed = parseTxnResponse(
      R"({"header":{"revision":"2"},"responses":[{"response_range":{"header":{"revision":"2"},)"
      R"("kvs":[{"key":"Zm9v","create_revision":"2","mod_revision":"2","version":"1",)"
      R"("value":"YmFy"}],"count":"1"}}]})");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->succeeded);
  ASSERT_EQ(failed->responses.size(), 1u);
  EXPECT_EQ(std::get<RangeResponse>(failed->responses[0]).kvs.at(0).value, "bar");

  auto done =
      parseTxnResponse(R"({"header":{"revision":"3"},"succeeded":true,"responses":[)"
                       R"({"response_put":{"header":{"revision":"3"}}},)"
                       R"({"response_delete_range":{"header":{"revision":"3"},"deleted":"1"}}]})");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->succeeded);
  EXPECT_EQ(done->header.revision, 3);
  EXPECT_EQ(std::get<DeleteRangeResponse>(done->responses.at(1)).deleted, 1);
}

TEST(GatewayTest, ErrorsAndUnreadableAnswers) {
  struct Case {
    std::string body;
    // Zero stands for a body that could not be read; gRPC gives that code to success, so it can't
    // be mistaken for an error etcd sent.
    int code;
    std::string message;
  };
  // Errors come flat, with the code beside the text, or as a nested object. The second case has no
  // message, so its text comes from error; the third takes 14 from grpc_code, not the 503 beside
  // it.
  const Case cases[] = {
      {R"({"error":"etcdserver: request is too large","message":"etcdserver: request is too large","code":3})",
       kCodeInvalidArgument, "etcdserver: request is too large"},
      {R"({"error":"etcdserver: mvcc: required revision has been compacted","code":11})",
       kCodeOutOfRange, "etcdserver: mvcc: required revision has been compacted"},
      {R"({"error":{"grpc_code":14,"http_code":503,"message":"etcdserver: no leader"}})",
       kCodeUnavailable, "etcdserver: no leader"},
      {"not json", 0, ""},
      {R"([1])", 0, ""},
      {R"({"header":{"revision":"x"}})", 0, ""},
      {R"({"kvs":[{"key":"!!"}]})", 0, ""},
      {R"({"kvs":{}})", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = parseRangeResponse(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().code, c.code) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
    if (c.code != 0) {
      EXPECT_EQ(parseTxnResponse(c.body).error().code, c.code);
    }
  }
  for (std::string_view bad : {R"({"responses":[{"response_mystery":{}}]})",
                               R"({"succeeded":"yes"})", R"({"responses":[3]})", "{"})
    EXPECT_FALSE(parseTxnResponse(bad)) << bad;
}

// The stream is cut anywhere; each message comes out whole, in order.
TEST(GatewayTest, WatchStreamYieldsWholeMessages) {
  const std::string stream =
      R"({"result":{"header":{"revision":"4"},"created":true}})"
      "\n"
      R"({"result":{"header":{"revision":"4"},"events":[)"
      R"({"kv":{"key":"Zm9v","create_revision":"2","mod_revision":"3","version":"2","value":"YmF6"}},)"
      R"({"type":"DELETE","kv":{"key":"Zm9v","mod_revision":"4"}}]}})"
      "\n"
      R"({"result":{"header":{"revision":"4"}}})"
      "\n"
      R"({"result":{"header":{"raft_term":"2"},"canceled":true,"compact_revision":"3"}})"
      "\n";
  // One byte at a time cuts inside every token, 7 makes pieces that straddle message ends, and the
  // full size delivers all four messages in one feed.
  for (size_t piece : {size_t(1), size_t(7), stream.size()}) {
    WatchStream w;
    std::vector<WatchResponse> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
      w.feed(std::string_view(stream).substr(at, piece));
      // Two layers come back: an empty optional means no whole message is buffered yet, while a
      // filled one holds either a response or an error. The loop is needed because one feed can
      // complete several messages.
      while (auto m = w.next()) {
        ASSERT_TRUE(*m) << m->error().message;
        got.push_back(**m);
      }
    }
    EXPECT_EQ(w.buffered(), 0u);
    ASSERT_EQ(got.size(), 4u) << piece;
    EXPECT_TRUE(got[0].created);
    ASSERT_EQ(got[1].events.size(), 2u);
    // The first event carries no type, since the gateway leaves out defaults, and so must read as
    // a put.
    EXPECT_EQ(got[1].events[0].type, Event::Type::Put);
    EXPECT_EQ(got[1].events[0].kv, (KeyValue{"foo", "baz", 2, 3, 2}));
    EXPECT_EQ(got[1].events[1].type, Event::Type::Delete);
    EXPECT_EQ(got[1].events[1].kv.modRevision, 4);
    // This message has a header but no events and is neither a creation nor a cancellation, which
    // is what makes it a progress notice.
    EXPECT_TRUE(got[2].progressNotify());
    EXPECT_FALSE(got[1].progressNotify());
    EXPECT_TRUE(got[3].canceled);
    EXPECT_EQ(got[3].compactRevision, 3);
    EXPECT_EQ(got[3].header.revision, 0);
  }
  auto broken = parseWatchResponse(R"({"result":{"events":[{"type":"MOVE","kv":{}}]}})");
  EXPECT_FALSE(broken);
  auto error = parseWatchResponse(R"({"error":{"grpc_code":14,"message":"no leader"}})");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().code, kCodeUnavailable);
}

}  // namespace
}  // namespace etcd
