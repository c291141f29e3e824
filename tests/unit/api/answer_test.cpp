#include "api/answer.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "api/server.h"

namespace api {
namespace {

TEST(EntityTag, QuotedLowercaseSha256) {
  EXPECT_EQ(entityTag(""), "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"");
  EXPECT_EQ(entityTag(R"({"status":"ok"})").size(), 66u);
}

TEST(EtagMatches, Forms) {
  const std::string tag = entityTag("x");
  const std::string digits = tag.substr(1, 64);
  std::string upper = digits;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string header;
    bool want;
  } cases[] = {
      {"", false},
      {tag, true},
      {"W/" + tag, true},
      {digits, true},
      {"\"\"" + digits + "\"\"", true},
      {"\"a\",, " + tag, true},
      {" \t" + tag + " ", true},
      {"w/" + tag, false},
      {"*", false},
      {upper, false},
      {"\"a\", \"b\"", false},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.headers.push_back({"If-None-Match", c.header});
    if (c.header.empty()) r.headers.clear();
    EXPECT_EQ(etagMatches(r, tag), c.want) << c.header;
  }
}

TEST(CheckBearer, Forms) {
  store::Store st("/nonexistent/m.json", "V", "P");
  struct Case {
    std::string token;
    const char* auth;  // nullptr: no header
    bool want;
  } cases[] = {
      {"", nullptr, true},           {"", "garbage", true},        {"t0k", nullptr, false},
      {"t0k", "Bearer", false},      {"t0k", "bearer t0k", false}, {"t0k", "Bearer  t0k", false},
      {"t0k", "Bearer t0k ", false}, {"t0k", "Bearer t0", false},  {"t0k", "Bearer t0k", true},
      {" t0k", "Bearer  t0k", true},
  };
  for (const auto& c : cases) {
    Server s(st, c.token);
    http::Request r;
    if (c.auth) r.headers.push_back({"Authorization", c.auth});
    http::Response w;
    EXPECT_EQ(s.checkBearer(r, w).has_value(), c.want)
        << c.token << " / " << (c.auth ? c.auth : "(none)");
    if (!c.want) {
      EXPECT_EQ(w.status, 401);
      EXPECT_EQ(w.body, "unauthorized\n");
    }
  }
}

// Renewal at half the lifetime: of many requests that find the headers due at once, one
// signs and the others send the previous headers; each status keeps headers of its own.
TEST(AnswerSignatures, OneRenewalAtATime) {
  auto key = sign::parsePrivateKey(
      "-----BEGIN PRIVATE KEY-----\n"
      "MC4CAQAwBQYDK2VwBCIEIJ+DYvh6SEqVTm50DFtMDoQikTmiCqirVv9mWG9qfSnF\n"
      "-----END PRIVATE KEY-----\n");
  ASSERT_TRUE(key.has_value());
  const sign::Signer signer(std::move(*key), std::chrono::seconds(100));
  const AnswerSignatures signatures;
  const std::chrono::sys_seconds t0{std::chrono::seconds(1'700'000'000)};
  const sign::SignedHeaders* first = &signatures.get(signer, 200, "{}", t0);
  EXPECT_EQ(&signatures.get(signer, 200, "{}", t0 + std::chrono::seconds(49)), first);
  const sign::SignedHeaders* notModified = &signatures.get(signer, 304, "{}", t0);
  EXPECT_NE(notModified, first);
  EXPECT_NE(notModified->signature, first->signature);

  const auto due = t0 + std::chrono::seconds(50);
  std::vector<const sign::SignedHeaders*> seen(8 * 50);
  {
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < 8; t++)
      threads.emplace_back([&, t] {
        for (size_t i = 0; i < 50; i++) seen[t * 50 + i] = &signatures.get(signer, 200, "{}", due);
      });
  }
  std::set<const sign::SignedHeaders*> distinct(seen.begin(), seen.end());
  distinct.erase(first);
  ASSERT_EQ(distinct.size(), 1u);
  EXPECT_EQ((*distinct.begin())->created, due);
  EXPECT_EQ(&signatures.get(signer, 200, "{}", due), *distinct.begin());
  EXPECT_EQ(&signatures.get(signer, 304, "{}", t0 + std::chrono::seconds(1)), notModified);
}

}  // namespace
}  // namespace api
