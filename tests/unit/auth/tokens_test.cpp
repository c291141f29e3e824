#include "auth/tokens.h"

#include <gtest/gtest.h>

#include "auth/guard.h"
#include "tokens_file.h"

namespace {

using support::hexDigest;
using support::tokenEntry;

json::Instant at(std::string_view text) { return *json::parseRFC3339(text); }

TEST(TokenSet, RefusesABadFileNamingTheTokenAndNeverTheDigest) {
  const std::string d = hexDigest("s");
  const std::string upper = [&] {
    std::string u = d;
    for (char& c : u) c = static_cast<char>(std::toupper(c));
    return u;
  }();
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "not JSON: EOF"},
      {R"({"tokens":[]} x)", "not JSON: invalid character 'x' after top-level value at offset 14"},
      {R"({"tokens":{}})", "want a list of tokens under \"tokens\""},
      {R"({"token":[]})", "unknown member \"token\""},
      {"{\"tokens\":[" + tokenEntry("a", "1") + "," + tokenEntry("a", "2") + "]}",
       "token \"a\": duplicate id"},
      {"{\"tokens\":[" + tokenEntry("a", "1") + "," + tokenEntry("b", "1") + "]}",
       "token \"b\": same sha256 as token \"a\""},
      {R"({"tokens":[{"id":"a","sha256":")" + upper + R"("}]})",
       "token \"a\": sha256 must be 64 lower-case hex digits"},
      {R"({"tokens":[{"id":"a","sha256":")" + d.substr(1) + R"("}]})",
       "token \"a\": sha256 must be 64 lower-case hex digits"},
      {R"({"tokens":[{"id":"a"}]})", "token \"a\": sha256 is missing"},
      {"{\"tokens\":[" + tokenEntry("a", "1", R"(,"scope":1)") + "]}",
       "token \"a\": unknown member \"scope\""},
      {"{\"tokens\":[" + tokenEntry("a b", "1") + "]}",
       "token 1: id must be 1 to 64 of A-Z a-z 0-9 . _ -"},
      {"{\"tokens\":[" + tokenEntry(std::string(65, 'x'), "1") + "]}",
       "token 1: id must be 1 to 64 of A-Z a-z 0-9 . _ -"},
      {"{\"tokens\":[" + tokenEntry("a", "1", R"(,"actions":["deploy"])") + "]}",
       "token \"a\": actions: unknown action (want publish, catalogue, config, read)"},
      {"{\"tokens\":[" + tokenEntry("a", "1", R"(,"products":[])") + "]}",
       "token \"a\": products must not be empty (leave it out for all)"},
      {"{\"tokens\":[" + tokenEntry("a", "1", R"(,"channels":["b*ta"])") + "]}",
       "token \"a\": channels: \"*\" may only end a name"},
      {"{\"tokens\":[" + tokenEntry("a", "1", ",\"" + d + "\":1") + "]}",
       "token \"a\": unknown member (of 64 bytes)"},
      {"{\"tokens\":[" + tokenEntry("a", "1", R"(,"expires":"tomorrow")") + "]}",
       "token \"a\": expires must be an RFC 3339 instant"},
  };
  for (const Case& c : cases) {
    auto set = auth::TokenSet::parse(c.text);
    ASSERT_FALSE(set) << c.text;
    EXPECT_EQ(set.error().message, c.message) << c.text;
    EXPECT_EQ(set.error().message.find(d), std::string::npos);
    EXPECT_EQ(set.error().message.find(upper), std::string::npos);
  }
}

TEST(TokenSet, ScopesMatchNamesAndPrefixes) {
  auto t = auth::parseToken(
      tokenEntry("beta", "s",
                 R"(,"products":["lumen-*","atlas"],"channels":["beta","nightly"],)"
                 R"("actions":["publish"])"));
  ASSERT_TRUE(t) << t.error().message;
  using auth::Action;
  struct Case {
    Action action;
    std::string_view product;
    std::optional<std::string_view> channel;
    bool may;
  } cases[] = {
      {Action::Publish, "lumen-desktop", "beta", true},
      {Action::Publish, "lumen-", "nightly", true},
      {Action::Publish, "atlas", "beta", true},
      {Action::Publish, "atlas2", "beta", false},
      {Action::Publish, "lumen", "beta", false},
      {Action::Publish, "lumen-desktop", "stable", false},
      {Action::Publish, "lumen-desktop", "beta2", false},
      {Action::Catalogue, "lumen-desktop", std::nullopt, false},
      {Action::Config, "atlas", std::nullopt, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(t->may(c.action, c.product, c.channel), c.may)
        << c.product << "/" << c.channel.value_or("-");

  auto all = auth::parseToken(tokenEntry("all", "s", R"(,"products":["x","*"])"));
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->may(Action::Config, "anything", std::nullopt));
  EXPECT_TRUE(all->may(Action::Read, "y", "stable"));
  EXPECT_EQ(auth::scopeRefusal(*t, Action::Publish, "atlas2", "beta"),
            "token beta may not publish atlas2/beta");
  EXPECT_EQ(auth::scopeRefusal(*t, Action::Catalogue, "p", std::nullopt),
            "token beta may not catalogue p");
}

TEST(TokenSet, FindsOnlyTheWholeDigest) {
  auto set = auth::TokenSet::parse("{\"tokens\":[" + tokenEntry("a", "secret-a") + "," +
                                   tokenEntry("b", "secret-b") + "]}");
  ASSERT_TRUE(set) << set.error().message;
  ASSERT_NE(set->find(auth::digestOf("secret-b")), nullptr);
  EXPECT_EQ(set->find(auth::digestOf("secret-b"))->id, "b");
  auth::Digest near = auth::digestOf("secret-a");
  near.bytes[auth::Digest::kSize - 1] ^= 1;
  EXPECT_EQ(set->find(near), nullptr);
  EXPECT_EQ(set->find(auth::digestOf("secret-a ")), nullptr);
}

TEST(Guard, ChecksPresenceDigestAndExpiry) {
  const json::Instant now = at("2026-06-01T00:00:00Z");
  // Neither API_TOKEN nor a file: open, whatever is presented.
  auth::Guard open("", "");
  for (std::string_view h : {"", "Bearer x", "junk"}) {
    auto p = open.check(h, now);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->actor(), "open");
  }

  auth::Guard guard("the-api-token", "");
  struct Case {
    std::string_view header;
    int status;  // 0: passes
    std::string_view actor;
  } cases[] = {
      {"Bearer the-api-token", 0, "api-token"},
      {"", 401, ""},
      {"Bearer", 401, ""},
      {"bearer the-api-token", 401, ""},
      {"Bearer  the-api-token", 401, ""},
      {"Bearer the-api-token ", 401, ""},
  };
  for (const Case& c : cases) {
    auto p = guard.check(c.header, now);
    if (c.status == 0) {
      ASSERT_TRUE(p) << c.header;
      EXPECT_EQ(p->actor(), c.actor);
    } else {
      ASSERT_FALSE(p) << c.header;
      EXPECT_EQ(p.error().status, c.status);
      EXPECT_EQ(p.error().message, "unauthorized");
    }
  }
  EXPECT_EQ(guard.refusals(auth::Refusal::Missing), 3u);
  EXPECT_EQ(guard.refusals(auth::Refusal::Unknown), 2u);
}

TEST(Guard, ExpiredTokenAndScopeDenials) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/tokens-guard.json";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  const std::string text =
      "{\"tokens\":[" +
      tokenEntry("old", "s-old", R"(,"actions":["catalogue"],"expires":"2026-06-01T00:00:00Z")") +
      "," + tokenEntry("cat", "s-cat", R"(,"actions":["catalogue"])") + "]}";
  std::fputs(text.c_str(), f);
  std::fclose(f);

  auth::Guard guard("", path);
  auto n = guard.reload();
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 2u);
  auto before = guard.check("Bearer s-old", at("2026-05-31T23:59:59.999999999Z"));
  ASSERT_TRUE(before);
  auto after = guard.check("Bearer s-old", at("2026-06-01T00:00:00Z"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().status, 401);
  EXPECT_EQ(after.error().message, "token old expired");

  auto cat = guard.check("Bearer s-cat", at("2026-06-01T00:00:00Z"));
  ASSERT_TRUE(cat);
  EXPECT_FALSE(guard.deny(*cat, auth::Action::Catalogue, "p", std::nullopt));
  auto denied = guard.deny(*cat, auth::Action::Publish, "p", "beta");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 403);
  EXPECT_EQ(denied->message, "token cat may not publish p/beta");
  EXPECT_EQ(guard.refusals(auth::Refusal::Expired), 1u);
  EXPECT_EQ(guard.refusals(auth::Refusal::Scope), 1u);

  // A bad file keeps the tokens that were loaded; a pass taken before outlives a reload.
  f = std::fopen(path.c_str(), "w");
  std::fputs("{\"tokens\":[", f);
  std::fclose(f);
  auto bad = guard.reload();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, path + ": not JSON: unexpected EOF");
  EXPECT_TRUE(guard.check("Bearer s-cat", at("2026-06-01T00:00:00Z")));
  f = std::fopen(path.c_str(), "w");
  std::fputs(R"({"tokens":[]})", f);
  std::fclose(f);
  ASSERT_TRUE(guard.reload());
  EXPECT_FALSE(guard.check("Bearer s-cat", at("2026-06-01T00:00:00Z")));
  EXPECT_EQ(cat->actor(), "cat");
}

}  // namespace
