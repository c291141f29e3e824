// Catalogue, product and configuration endpoints, against the real binary.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"

namespace itest {
namespace {

// Starts an agent for each test, changes its manifest through POST requests and compares the
// answers with literal JSON, so key order, null against [] and the line feed ending an error all
// count. State builds up within a test: the products and defaults that earlier requests set decide
// later answers, so moving a request changes what must be expected after it. The configuration
// tests also look at the manifest file, at a restart and at a failing write, to tell memory from
// disk. kLists is the fixed start of the /v1/values object, a fragment that lacks the opening
// brace and ends in a comma.
constexpr const char* kLists =
    R"("arch":["386","amd64","arm64","armv7","ppc64le"],"bit":["32","64"],"channels":["beta","nightly","rc","stable"],)";

// The blank APP_PRODUCT leaves the agent with no product at all, so the first product a test
// creates becomes the default.
Agent::Options noProducts() {
  Agent::Options o;
  o.env = {{"APP_PRODUCT", " "}, {"APP_VENDOR", "V"}};
  return o;
}

TEST(Catalogue, EmptyManifest) {
  Agent a(noProducts());
  ASSERT_TRUE(a.start());
  EXPECT_EQ(
      a.get("/v1/values").body,
      std::string("{") + kLists +
          R"("defaults":{"branch":"","channel":"stable"},"meta":{"vendor":"V"},"os":["freebsd","linux","macos","windows"],"product":""})");
  // With no product to look at the list is null; a product that exists without releases gives []
  // instead.
  EXPECT_EQ(a.get("/v1/branches").body, R"({"branches":null})");
  EXPECT_EQ(a.get("/v1/channels").body,
            R"({"channels":["beta","nightly","rc","stable"],"default":"stable"})");
  EXPECT_EQ(a.get("/v1/products").body, R"({"default":"","products":null})");
}

TEST(Catalogue, ResolutionRules) {
  Agent a(noProducts());
  ASSERT_TRUE(a.start());
  ASSERT_EQ(
      a.post("/v1/products", R"({"product":"d","default_branch":"12.x","default_channel":"beta"})")
          .status,
      200);
  ASSERT_EQ(a.post("/v1/products", R"({"product":"b"})").status, 200);
  ASSERT_EQ(a.post("/v1/products", R"({"product":"B"})").status, 200);
  ASSERT_EQ(
      a.post(
           "/v1/publish?product=d",
           R"({"branch":"9.x","channel":"stable","arch":"amd64","bit":"64","os":"linux","release":{"version":"1","released_at":"2025-01-01T00:00:00Z","assets":[{"url":"u","sha256":"s"}]}})")
          .status,
      200);
  ASSERT_EQ(
      a.post(
           "/v1/publish?product=d",
           R"({"branch":"10.x","channel":"stable","arch":"amd64","bit":"64","os":"linux","release":{"version":"1","released_at":"2025-01-01T00:00:00Z","assets":[{"url":"u","sha256":"s"}]}})")
          .status,
      200);

  // Cuts the answer down to its "defaults" and "product" members, dropping the fixed lists, "meta"
  // and "os". If "defaults" were missing, substr would throw and fail the test.
  auto values = [&](const std::string& q) {
    auto body = a.get("/v1/values" + q).body;
    auto at = body.find(R"("defaults")");
    return body.substr(at, body.find(R"(,"meta")") - at) + body.substr(body.find(R"(,"product")"));
  };
  EXPECT_EQ(values(""), R"("defaults":{"branch":"12.x","channel":"beta"},"product":"d"})");
  // A product of nothing but blanks counts as none given, so d answers with its own defaults.
  EXPECT_EQ(values("?product=%20%20"),
            R"("defaults":{"branch":"12.x","channel":"beta"},"product":"d"})");
  EXPECT_EQ(values("?product=b"), R"("defaults":{"branch":"","channel":"stable"},"product":"b"})");
  // An unknown name falls back to the default product's name but not to its defaults.
  EXPECT_EQ(values("?product=zz"), R"("defaults":{"branch":"","channel":"stable"},"product":"d"})");
  // The name is not trimmed: "d " is unknown, so d's name comes back without its 12.x and beta.
  EXPECT_EQ(values("?product=d%20"),
            R"("defaults":{"branch":"","channel":"stable"},"product":"d"})");

  // Branches sort as text, not as numbers: "10.x" precedes "9.x" because '1' sorts before '9'. The
  // default branch 12.x has no release and is not listed.
  EXPECT_EQ(a.get("/v1/branches").body, R"({"branches":["10.x","9.x"]})");
  EXPECT_EQ(a.get("/v1/branches?product=b").body, R"({"branches":[]})");
  // Unlike /v1/values, a blank name here does not fall back to d.
  EXPECT_EQ(a.get("/v1/branches?product=%20").body, R"({"branches":null})");
  EXPECT_EQ(a.get("/v1/branches?product=zz").body, R"({"branches":null})");
  // The default channel is that of the default product d, whatever product the query names; b's
  // own would be stable.
  EXPECT_EQ(a.get("/v1/channels?product=b").body,
            R"({"channels":["beta","nightly","rc","stable"],"default":"beta"})");
  EXPECT_EQ(a.get("/v1/products").body, R"({"default":"d","products":["B","b","d"]})");
  // Method names are case-sensitive, and HEAD is not accepted in place of GET.
  for (const char* m : {"HEAD", "get", "PUT"})
    EXPECT_EQ(request(a.port(), m, "/v1/values").status, 405) << m;
  auto put = request(a.port(), "PUT", "/v1/products");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.header("Access-Control-Allow-Origin"), "*");
}

TEST(Config, ProductsAgainstConfig) {
  Agent::Options o = noProducts();
  o.env["API_TOKEN"] = "t";
  Agent a(o);
  ASSERT_TRUE(a.start());
  const std::vector<std::string> auth{"Authorization: Bearer t"};
  // cors tells whether the answer must carry Access-Control-Allow-Origin: /v1/products sends it
  // even with errors, /v1/config does not.
  struct Case {
    std::string target, body;
    int status;
    std::string answer;
    bool cors;
  } cases[] = {
      {"/v1/products", R"({"product":"   "})", 400, "product name required\n", true},
      {"/v1/products", R"({"product":"p","default_channel":"Stable"})", 400,
       "invalid default_channel: Stable\n", true},
      {"/v1/config?product=p", R"({"default_channel":"Stable"})", 400, "invalid default_channel\n",
       false},
      {"/v1/config", R"({"default_branch":"1.x"})", 400,
       "invalid json: json: unknown field \"default_branch\"\n", false},
      {"/v1/config", R"({"default_product":"p"})", 400,
       "invalid json: json: unknown field \"default_product\"\n", false},
      {"/v1/products", R"({"product":"p","extra":1})", 400,
       "invalid json: json: unknown field \"extra\"\n", true},
      {"/v1/config?product=new", "{}", 200, R"({"status":"ok"})", false},
      {"/v1/config?product=%20", R"({"default_branch":"  "})", 200, R"({"status":"ok"})", false},
      {"/v1/products", R"({"product":"q","default_branch":"12.x","default_channel":"beta"})", 200,
       R"({"status":"ok"})", true},
      {"/v1/config", R"({"vendor":"W"})", 200, R"({"status":"ok"})", false},
      {"/v1/config", R"({"Vendor":"  ","DefaultProduct":"missing"})", 200, R"({"status":"ok"})",
       false},
  };
  // The cases run in order against one agent, and the checks after the loop rest on what they
  // leave behind.
  for (const auto& c : cases) {
    auto r = a.post(c.target, c.body, auth);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.target << " " << c.body;
    EXPECT_EQ(r.has("Access-Control-Allow-Origin"), c.cors) << c.target << " " << c.body;
  }
  // The refused requests created no p. The default is new, the first product made, since naming
  // the unknown "missing" was answered 200 but changed nothing. The blank product came through
  // /v1/config, which takes a name that /v1/products refuses.
  EXPECT_EQ(a.get("/v1/products").body, R"({"default":"new","products":[" ","new","q"]})");
  // The blank default_branch is stored untrimmed. The literal spans lines, so its indentation must
  // match the file's.
  EXPECT_NE(a.manifestFile().find(R"(    " ": {
      "product": " ",
      "default_branch": "  ",)"),
            std::string::npos);
  // The later blank Vendor did not replace W.
  EXPECT_TRUE(a.get("/v1/values").body.find(R"("meta":{"vendor":"W"})") != std::string::npos);
  ASSERT_EQ(a.post("/v1/config", R"({"DefaultProduct":"q"})", auth).status, 200);
  EXPECT_EQ(a.get("/v1/channels").body,
            R"({"channels":["beta","nightly","rc","stable"],"default":"beta"})");

  auto noToken = a.post("/v1/products", R"({"product":"x"})");
  EXPECT_EQ(noToken.status, 401);
  EXPECT_EQ(noToken.header("Access-Control-Allow-Origin"), "*");
  auto noTokenConfig = a.post("/v1/config", "{}");
  EXPECT_EQ(noTokenConfig.status, 401);
  EXPECT_FALSE(noTokenConfig.has("Access-Control-Allow-Origin"));
  EXPECT_EQ(request(a.port(), "PUT", "/v1/config").status, 405);

  // Everything survives a restart.
  ASSERT_TRUE(a.restart());
  EXPECT_EQ(a.get("/v1/products").body, R"({"default":"q","products":[" ","new","q"]})");
  EXPECT_TRUE(a.get("/v1/values").body.find(R"("meta":{"vendor":"W"})") != std::string::npos);
}

TEST(Config, WriteFailureStatusAndMemory) {
  Agent a(noProducts());
  ASSERT_TRUE(a.start());
  writeFile(a.dir() + "/data", "x");  // a plain file where the manifest's directory belongs
  // The same write failure is answered 400 here but 500 by /v1/config.
  auto products = a.post("/v1/products", R"({"product":"p"})");
  EXPECT_EQ(products.status, 400);
  EXPECT_NE(products.body.find("not a directory"), std::string::npos) << products.body;
  auto config = a.post("/v1/config?product=p", R"({"default_branch":"7.x"})");
  EXPECT_EQ(config.status, 500);
  auto global = a.post("/v1/config", R"({"Vendor":"Z"})");
  EXPECT_EQ(global.status, 500);
  // The changes stay in memory although none of them reached the file: p exists and has its 7.x
  // branch.
  EXPECT_EQ(a.get("/v1/products").body, R"({"default":"p","products":["p"]})");
  EXPECT_NE(a.get("/v1/values").body.find(R"("defaults":{"branch":"7.x","channel":"stable"})"),
            std::string::npos);
}

TEST(Config, NoChangeStillRewritesTheFile) {
  Agent a;
  ASSERT_TRUE(a.start());
  ASSERT_EQ(a.post("/v1/config", "{}").status, 200);
  std::string first = a.manifestFile();
  ASSERT_EQ(a.post("/v1/config", "{}").status, 200);
  // A request that changes nothing still leaves different bytes in the file.
  EXPECT_NE(a.manifestFile(), first);
  // The inner request runs first and supplies the tag; the outer one has the same answer body, so
  // the tag matches and even a POST gets 304.
  auto ok =
      a.post("/v1/config", "{}", {"If-None-Match: " + a.post("/v1/config", "{}").header("ETag")});
  EXPECT_EQ(ok.status, 304);
}

}  // namespace
}  // namespace itest
