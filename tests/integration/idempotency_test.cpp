// Write requests under an Idempotency-Key on one instance of the file mode: a key is made
// once, its retries are answered as the first without applying anything, and a key reused
// for another request is refused. The keys live in memory only.
#include <gtest/gtest.h>

#include "harness.h"

namespace itest {
namespace {

std::string publishBody(int version) {
  return R"({"product":"P","branch":"main","channel":"stable","arch":"amd64","bit":"64","os":"linux","release":{"version":")" +
         std::to_string(version) +
         R"(","released_at":"2025-10-15T12:34:56Z","assets":[{"url":"https://example.com/a.zip","sha256":"ab12"}]}})";
}

int latest(Agent& a) {
  Response r = a.get("/v1/latest/P/main/stable/amd64/64/linux");
  return r.status == 200 ? answeredVersion(r.body) : -1;
}

TEST(IdempotencyKey, MakesAWriteOnceAndRefusesAKeyReusedForAnother) {
  Agent a;
  ASSERT_TRUE(a.start()) << a.stderrText();
  const std::string k1 = R"(Idempotency-Key: "k-1")", k2 = "Idempotency-Key: k-2";
  ASSERT_EQ(a.post("/v1/publish", publishBody(1), {k1}).status, 200);
  ASSERT_EQ(a.post("/v1/publish", publishBody(2), {k2}).status, 200);

  struct Case {
    std::string target, body, key;
    int status;
  };
  for (const Case& c : {
           Case{"/v1/publish", publishBody(1), k1, 200},         // a retry: answered, not applied
           Case{"/v1/publish", publishBody(3), k1, 422},         // the key of another body
           Case{"/v1/products", R"({"product":"Q"})", k1, 422},  // of another endpoint
           Case{"/v1/publish", publishBody(3), "Idempotency-Key: \"\"", 400},
           Case{"/v1/publish", publishBody(3), "Idempotency-Key: a b", 400},
       }) {
    SCOPED_TRACE(c.target + " " + c.key);
    Response r = a.post(c.target, c.body, {c.key});
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(latest(a), 2) << "a retried or refused request changed the state";
  }
  EXPECT_EQ(a.post("/v1/publish", publishBody(3)).status, 200) << "without a key: made";
  EXPECT_EQ(latest(a), 3);
}

}  // namespace
}  // namespace itest
