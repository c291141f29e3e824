// Publishing and the latest-release look-ups, against the real binary.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "harness.h"

namespace itest {
namespace {

// Fixed release with one asset. `extra` is pasted unescaped between the assets array and the
// closing brace, so it must bring its own leading comma: `,"meta":{}` gives `...}],"meta":{}}`.
// The fixed `released_at`, with an offset and a fraction, lets tests compare answers byte for
// byte.
std::string releaseJSON(const std::string& version, const std::string& extra = "") {
  return R"({"version":")" + version +
         R"(","released_at":"2025-10-15T14:34:56.5+02:00","assets":[{"url":"https://x/a.zip","sha256":"abc","size_bytes":12}])" +
         extra + "}";
}

// An empty `product` leaves the key out altogether, while a blank one such as "  " is still sent;
// the publish tests depend on that difference. Values are not JSON-escaped, so callers must pass
// text without quotes or backslashes.
std::string body(const std::string& product, const std::string& branch, const std::string& os,
                 const std::string& version, const std::string& channel = "stable") {
  std::string b = "{";
  if (!product.empty()) b += R"("product":")" + product + R"(",)";
  return b + R"("branch":")" + branch + R"(","channel":")" + channel +
         R"(","arch":"amd64","bit":"64","os":")" + os + R"(","release":)" + releaseJSON(version) +
         "}";
}

TEST(Publish, ProductFromBodyQueryOrDefault) {
  Agent::Options o;
  // The default differs from the X, Y and Z used below, so the product a release lands in shows
  // which source won.
  o.env = {{"APP_PRODUCT", "D"}};
  Agent a(o);
  ASSERT_TRUE(a.start());
  struct Case {
    std::string target, product;
    const char* want;  // product the release lands in
  } cases[] = {
      {"/v1/publish", "Y", "Y"},
      {"/v1/publish?product=X", "Y", "Y"},
      {"/v1/publish?product=X", "", "X"},
      {"/v1/publish", "", "D"},
      {"/v1/publish?product=X", "   ", "D"},  // blank in the body: the query is not consulted
      {"/v1/publish", "  Z  ", "Z"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own branch, b0 to b5. Two cases land in Y and two in D, so with a shared
    // branch an earlier publish could make a later look-up pass.
    std::string branch = "b" + std::to_string(n++);
    auto r = a.post(c.target, body(c.product, branch, "linux", "1"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"ok"})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Look-ups do send this header, with "*" (see QueryForm); a publish must not.
    EXPECT_FALSE(r.has("Access-Control-Allow-Origin"));
    auto got = a.get(std::string("/v1/latest/") + c.want + "/" + branch + "/stable/amd64/64/linux");
    EXPECT_EQ(got.status, 200) << c.target << " " << c.product;
  }
}

TEST(Publish, NoProductAnywhere) {
  Agent::Options o;
  // A blank default counts as none. With a blank product in the body too, the query's X is not
  // consulted, so no product is left.
  o.env = {{"APP_PRODUCT", " "}};
  Agent a(o);
  ASSERT_TRUE(a.start());
  auto r = a.post("/v1/publish?product=X", body("  ", "1.x", "linux", "1"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "product required (none configured as default)\n");
  // A refused publish must not create the manifest file either.
  EXPECT_FALSE(std::filesystem::exists(a.manifestPath()));
}

TEST(Publish, Refusals) {
  Agent a;
  ASSERT_TRUE(a.start());
  // The wanted texts leave out the final newline, which the loop adds. The cases cover both
  // stages: text that fails to parse or has an unknown field, at any of three depths, and
  // well-formed bodies that break a rule. `null` parses, so it is refused only for its empty
  // branch.
  struct Case {
    std::string body, want;
  } cases[] = {
      {"", "invalid json: EOF"},
      {"  \n", "invalid json: EOF"},
      {R"({"branch":"1.x")", "invalid json: unexpected EOF"},
      {R"({"x":1})", R"(invalid json: json: unknown field "x")"},
      {R"({"release":{"version":"1","nope":2}})", R"(invalid json: json: unknown field "nope")"},
      {R"({"release":{"assets":[{"url":"u","sha256":"s","md5":""}]}})",
       R"(invalid json: json: unknown field "md5")"},
      {body("", "1.x", "darwin", "1"), "invalid os: darwin"},
      {body("", "  ", "linux", "1"), "branch required, e.g. '12.x'"},
      {R"({"branch":"1.x","channel":"stable","arch":"amd64","bit":"64","os":"linux","release":{"version":"1","released_at":"2025-01-01T00:00:00Z"}})",
       "release.assets must not be empty"},
      {"null", "branch required, e.g. '12.x'"},
  };
  for (const auto& c : cases) {
    auto r = a.post("/v1/publish", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.want + "\n") << c.body;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  // Keys in another letter case fill their fields; meta keys are free.
  std::string mixed = R"({"Branch":"1.x","CHANNEL":"beta","arch":"amd64","bit":"64","OS":"linux",)"
                      R"("release":)" +
                      releaseJSON("1", R"(,"meta":{"anything":"goes"})") + "}";
  EXPECT_EQ(a.post("/v1/publish", mixed).status, 200);
  // No product was given in the body, query or environment, so the release lands in the built-in
  // default, YourProduct. Finding it under beta and linux shows that the CHANNEL and OS keys were
  // read.
  EXPECT_EQ(a.get("/v1/latest/YourProduct/1.x/beta/amd64/64/linux").status, 200);
}

TEST(Publish, BearerToken) {
  Agent::Options o;
  o.env = {{"API_TOKEN", "s3cret"}};
  Agent a(o);
  ASSERT_TRUE(a.start());
  // The match is exact: the scheme is case-sensitive, a second space counts as part of the token,
  // and a token one character short or long is refused.
  struct Case {
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {{}, 401},
      {{"Authorization: Bearer"}, 401},
      {{"Authorization: bearer s3cret"}, 401},
      {{"Authorization: Bearer  s3cret"}, 401},
      {{"Authorization: Bearer s3cre"}, 401},
      {{"Authorization: Bearer s3cretx"}, 401},
      {{"Authorization: Bearer s3cret"}, 200},
  };
  for (const auto& c : cases) {
    auto r = a.post("/v1/publish", body("", "1.x", "linux", "1"), c.headers);
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "none" : c.headers[0]);
    if (c.status == 401) {
      EXPECT_EQ(r.body, "unauthorized\n");
    }
  }
  // The token is checked before the body is read.
  EXPECT_EQ(a.post("/v1/publish", "{garbage").status, 401);
  // OPTIONS is answered without a token, even though publishing needs one.
  EXPECT_EQ(request(a.port(), "OPTIONS", "/v1/publish").status, 204);
}

TEST(Publish, IfNoneMatchStillStores) {
  Agent a;
  ASSERT_TRUE(a.start());
  auto first = a.post("/v1/publish", body("", "1.x", "linux", "1"));
  ASSERT_EQ(first.status, 200);
  // Both publishes answer the same short body, so the first tag still matches although this one
  // adds a branch. The 304 therefore does not mean that nothing was stored, which the look-up
  // below confirms.
  auto second = a.post("/v1/publish", body("", "2.x", "linux", "1"),
                       {"If-None-Match: " + first.header("ETag")});
  EXPECT_EQ(second.status, 304);
  EXPECT_EQ(a.get("/v1/latest/YourProduct/2.x/stable/amd64/64/linux").status, 200);
}

TEST(Latest, QueryForm) {
  Agent a;
  ASSERT_TRUE(a.start());
  ASSERT_EQ(a.post("/v1/publish", body("", "12.x", "linux", "1.0")).status, 200);
  // Only the branch default is set here; the channel default, stable, is there without
  // configuration. That is how a query with neither can be answered.
  ASSERT_EQ(a.post("/v1/config?product=YourProduct", R"({"default_branch":"12.x"})").status, 200);
  // Empty exists but has no default branch, so a query for it without a branch stays incomplete.
  ASSERT_EQ(a.post("/v1/products", R"({"product":"Empty"})").status, 200);
  // The release comes back with a `channel` that the publish did not put inside it, and
  // `released_at` keeps its offset and fraction.
  const std::string want =
      R"({"product":"YourProduct","branch":"12.x","channel":"stable","arch":"amd64","bit":"64","os":"linux","release":{"version":"1.0","released_at":"2025-10-15T14:34:56.5+02:00","assets":[{"url":"https://x/a.zip","sha256":"abc","size_bytes":12}],"channel":"stable"}})";
  // 400 means a parameter is still missing once defaults are applied; 404 means the key is
  // complete but matches nothing. So Nope gives 404 with a branch and 400 without one. A blank
  // product (%20) falls back to the default, but a blank branch (+ decodes to a space) does not,
  // and gives 404.
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"product=YourProduct&arch=amd64&bit=64&os=linux", 200, want},
      {"arch=amd64&bit=64&os=linux", 200, want},
      {"product=%20&branch=12.x&channel=stable&arch=amd64&bit=64&os=linux", 200, want},
      {"product=Empty&arch=amd64&bit=64&os=linux", 400,
       "missing query params: product, branch, channel, arch, bit, os (or configure defaults)\n"},
      {"product=Nope&branch=12.x&channel=stable&arch=amd64&bit=64&os=linux", 404, "not found\n"},
      {"product=Nope&arch=amd64&bit=64&os=linux", 400,
       "missing query params: product, branch, channel, arch, bit, os (or configure defaults)\n"},
      {"branch=+&arch=amd64&bit=64&os=linux", 404, "not found\n"},
      {"arch=amd64&bit=64&os=darwin", 404, "not found\n"},
      {"arch=386&bit=64&os=linux", 404, "not found\n"},
  };
  for (const auto& c : cases) {
    auto r = a.get("/v1/latest?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << c.query;
  }
  auto first = a.get("/v1/latest?arch=amd64&bit=64&os=linux");
  EXPECT_EQ(
      a.get("/v1/latest?arch=amd64&bit=64&os=linux", {"If-None-Match: " + first.header("ETag")})
          .status,
      304);
  // HEAD is refused rather than treated as a GET without a body.
  EXPECT_EQ(request(a.port(), "HEAD", "/v1/latest?arch=amd64&bit=64&os=linux").status, 405);
}

// With no look-up answer kept (ANSWER_CACHE_MB=0) each is made per request, byte for byte
// the answer a kept one gives, with the same tag and 304.
TEST(Latest, AnswersMadePerRequestAreTheKeptOnes) {
  Agent kept, made({.env = {{"ANSWER_CACHE_MB", "0"}}});
  // Index 0 holds the results of `kept` and index 1 those of `made`, following the order of the
  // loop.
  std::string bodies[2], tags[2];
  int i = 0;
  for (Agent* a : {&kept, &made}) {
    ASSERT_TRUE(a->start());
    ASSERT_EQ(a->post("/v1/publish", body("", "12.x", "linux", "1.0")).status, 200);
    // The branch is named because no default branch is configured in this test; the channel is
    // left to its default.
    const std::string query = "/v1/latest?branch=12.x&arch=amd64&bit=64&os=linux";
    auto first = a->get(query);
    // Asking twice compares a repeated answer with the first within one agent; the checks after
    // the loop compare the two agents.
    auto second = a->get(query);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(second.body, first.body);
    EXPECT_EQ(second.header("ETag"), first.header("ETag"));
    EXPECT_EQ(a->get(query, {"If-None-Match: " + first.header("ETag")}).status, 304);
    bodies[i] = first.body;
    tags[i++] = first.header("ETag");
  }
  EXPECT_EQ(bodies[1], bodies[0]);
  EXPECT_EQ(tags[1], tags[0]);
}

TEST(Latest, PathForm) {
  Agent a;
  ASSERT_TRUE(a.start());
  ASSERT_EQ(a.post("/v1/publish", body("", "12.x", "linux", "1.0")).status, 200);
  // The path needs exactly six parts. A slash after the os adds an empty seventh, giving 400,
  // while five parts and a slash make six with an empty os, giving 404. An escaped slash (%2F)
  // counts as a separator, so 12%2Fx also makes seven. %50 is P, so that path finds the release.
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/v1/latest/YourProduct/12.x/stable/amd64/64/linux", 200},
      {"/v1/latest//12.x/stable/amd64/64/linux", 301},  // unclean: the router redirects
      {"/v1/latest/", 400},
      {"/v1/latest/YourProduct/12.x/stable/amd64/64", 400},
      {"/v1/latest/YourProduct/12.x/stable/amd64/64/linux/", 400},
      {"/v1/latest/YourProduct/12.x/stable/amd64/64/", 404},
      {"/v1/latest/YourProduct/12%2Fx/stable/amd64/64/linux", 400},
      {"/v1/latest/YourProduct/12.x/stable/386/64/linux", 404},
      {"/v1/latest/YourProduct/13.x/stable/amd64/64/linux", 404},
      {"/v1/latest/Your%50roduct/12.x/stable/amd64/64/linux", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(a.get(c.path).status, c.status) << c.path;
  auto r = a.get("/v1/latest/Your%50roduct/12.x/stable/amd64/64/linux");
  // The answer carries the decoded product name, not the escaped text of the path.
  EXPECT_TRUE(r.body.starts_with(R"({"product":"YourProduct","branch":"12.x")")) << r.body;
  EXPECT_EQ(a.get("/v1/latest/YourProduct/12.x/stable/amd64/64/x/y").body,
            "expected /v1/latest/{product}/{branch}/{channel}/{arch}/{bit}/{os}\n");
}

TEST(Publish, SurvivesRestartAndLandsInTheFileWithCurl) {
  Agent a;
  ASSERT_TRUE(a.start());
  // Over 1 KiB, so that curl sends Expect: 100-continue; it would wait 30 s for the interim
  // answer, longer than it may run at all, so a 200 shows the server sent it.
  std::string notes(1500, 'n');
  std::string b =
      R"({"branch":"12.x","channel":"beta","arch":"arm64","bit":"64","os":"macos","release":)" +
      releaseJSON("2.0", R"(,"notes_url":")" + notes + R"(")") + "}";
  writeFile(a.dir() + "/body.json", b);
  // The body goes to /dev/null and only the status code is printed, so the output can be compared
  // with exactly "200".
  std::string cmd =
      "curl -s -o /dev/null -w '%{http_code}' --expect100-timeout 30 --max-time 10 -X POST "
      "--data-binary @" +
      a.dir() + "/body.json http://127.0.0.1:" + std::to_string(a.port()) + "/v1/publish";
  EXPECT_EQ(support::runShell(cmd, false, 30000).out, "200");
  // The restart discards what the process held in memory, so the look-up below has to be answered
  // from what was stored.
  ASSERT_TRUE(a.restart());
  EXPECT_EQ(a.get("/v1/latest/YourProduct/12.x/beta/arm64/64/macos").status, 200);
  std::string file = a.manifestFile();
  // Pins the file's layout: two-space indents, key order, and nesting by branch, channel, arch,
  // bit and os. `default_channel` is stable although the only publish went to beta. The excerpt
  // stops at the version, leaving the rest of the release unchecked.
  EXPECT_NE(file.find(R"(  "products": {
    "YourProduct": {
      "product": "YourProduct",
      "default_channel": "stable",
      "releases": {
        "12.x": {
          "beta": {
            "arm64": {
              "64": {
                "macos": {
                  "version": "2.0",)"),
            std::string::npos)
      << file;
}

}  // namespace
}  // namespace itest
