// Start-up, routing and the answer conventions, against the real binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "api/entity_tag.h"
#include "harness.h"
#include "store/records_json.h"

namespace itest {
namespace {

// A stamp such as "2025/10/15 12:34:56 ", anchored to the start and including the blank after the
// seconds, so a log line with anything in front of the date fails.
const std::regex kLogPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// Splits at newlines without adding an empty element for the final one: "a\nb\n" gives two lines
// and "" gives none. Blank lines in between are kept, so the size checks below count every line
// the process wrote.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // Without a further newline nl is npos, and npos - start is still at least the length left, so
    // substr returns the rest of the text.
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

TEST(StartUp, ListeningLineAndInitialProduct) {
  Agent a;
  ASSERT_TRUE(a.start()) << a.stderrText();
  auto log = lines(a.stderrText());
  // On io_uring (HTTP_IO=uring) a line says so.
  std::erase_if(log, [](const std::string& l) { return l.find("serving on io_uring") != l.npos; });
  // One line exactly: a warning added to a normal start-up would fail here. The assertion also has
  // to stop the test before log[0] is read from an empty vector.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(std::regex_search(log[0], kLogPrefix)) << log[0];
  EXPECT_TRUE(log[0].ends_with("agent listening on 127.0.0.1:" + std::to_string(a.port()) +
                               " (admin UI at /admin)"))
      << log[0];
  auto r = a.get("/v1/manifest");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"product":"YourProduct","default_channel":"stable","releases":{}})");
  EXPECT_FALSE(std::filesystem::exists(a.manifestPath()));  // nothing written at start-up
}

// Each bad manifest must make start() fail, end the process with status 1 and leave a single log
// line. The text wanted for the array stops after the colon, so the parser's own wording is not
// pinned.
TEST(StartUp, FailuresEndWithStatusOne) {
  struct Case {
    const char* name;
    bool write;
    std::string content;
    std::string want;  // the fatal line's text after the prefix
  } cases[] = {
      {"empty file", true, "", "load manifest: invalid manifest json: EOF"},
      {"array", true, "[1]", "load manifest: invalid manifest json: "},
  };
  for (const auto& c : cases) {
    Agent::Options o;
    // The flag is separate from the content, so that an empty string can stand for an existing
    // file of zero bytes.
    o.writeManifest = c.write;
    o.manifest = c.content;
    Agent a(o);
    EXPECT_FALSE(a.start()) << c.name;
    EXPECT_EQ(a.wait(), 1) << c.name;
    auto log = lines(a.stderrText());
    ASSERT_EQ(log.size(), 1u) << c.name << ": " << a.stderrText();
    EXPECT_TRUE(std::regex_search(log[0], kLogPrefix));
    EXPECT_NE(log[0].find(c.want), std::string::npos) << log[0];
  }
  // A directory where the file belongs cannot be read.
  Agent::Options o;
  Agent dirAgent(o);
  // The directory has to be in place before start(), because the manifest is loaded during
  // start-up.
  std::filesystem::create_directories(dirAgent.manifestPath());
  EXPECT_FALSE(dirAgent.start());
  EXPECT_EQ(dirAgent.wait(), 1);
  EXPECT_NE(dirAgent.stderrText().find("load manifest: read "), std::string::npos)
      << dirAgent.stderrText();
}

// The variables the harnesses clear are those the README lists and main.cpp reads, so that
// no test runs with one of the caller's.
TEST(StartUp, HarnessesClearEveryVariableTheServiceReads) {
  const std::string source = std::string(FIXTURES_DIR) + "/../../";
  std::set<std::string> documented, read;
  const std::string readme = readFile(source + "README.md");
  // Takes the name from the first cell of a table row, so "| `APP_VENDOR` |" gives APP_VENDOR. The
  // pattern starts with the newline before the row and stops at the cell's closing bar, which
  // leaves the next row's newline free for the next match.
  const std::regex row(R"(\n\| `([A-Z][A-Z0-9_]*)` \|)");
  for (std::sregex_iterator m(readme.begin(), readme.end(), row), end; m != end; ++m)
    documented.insert((*m)[1]);
  const std::string main = readFile(source + "src/main.cpp");
  // Finds calls of envOr, envCount, envSeconds and envSwitch whose first argument is a literal
  // name right after the parenthesis. A new helper needs its suffix in this list. The raw string
  // has the delimiter "re" because the pattern itself contains a parenthesis followed by a quote.
  const std::regex use(R"re(env(?:Or|Count|Seconds|Switch)\("([A-Z][A-Z0-9_]*)")re");
  for (std::sregex_iterator m(main.begin(), main.end(), use), end; m != end; ++m)
    read.insert((*m)[1]);
  // The two iterators come from separate calls, so serviceVariables() must hand out the same
  // container both times.
  const std::set<std::string> cleared(support::serviceVariables().begin(),
                                      support::serviceVariables().end());
  // Three empty sets would compare equal, so a pattern that no longer matches the source must fail
  // here.
  EXPECT_FALSE(read.empty());
  EXPECT_EQ(cleared, documented);
  EXPECT_EQ(cleared, read);
}

// The listening line is logged before the port is known to be available, so it alone does not
// prove that the service is up. The first agent must stay alive throughout to hold the port.
TEST(StartUp, PortInUseLogsListeningLineThenError) {
  Agent first;
  ASSERT_TRUE(first.start());
  Agent::Options o;
  o.listen = "127.0.0.1:" + std::to_string(first.port());
  Agent second(o);
  EXPECT_FALSE(second.start());
  EXPECT_EQ(second.wait(), 1);
  auto log = lines(second.stderrText());
  ASSERT_EQ(log.size(), 2u) << second.stderrText();
  EXPECT_NE(log[0].find("agent listening on"), std::string::npos);
  EXPECT_TRUE(std::regex_search(log[1], kLogPrefix));
  EXPECT_NE(log[1].find("address already in use"), std::string::npos) << log[1];
}

TEST(StartUp, BlankAppProductMeansNoProduct) {
  Agent::Options o;
  o.env = {{"APP_PRODUCT", "   "}, {"APP_VENDOR", "ACME"}};
  Agent a(o);
  ASSERT_TRUE(a.start());
  auto r = a.get("/v1/manifest");
  // The body is checked from both ends because the updated_at value between them changes from run
  // to run. A product name of blanks leaves the products map empty instead of creating a product.
  EXPECT_EQ(r.body.find(R"({"vendor":"ACME","updated_at":")"), 0u) << r.body;
  EXPECT_TRUE(r.body.ends_with(R"(","products":{}})")) << r.body;
}

TEST(Routing, RedirectsAndDispatch) {
  Agent a;
  ASSERT_TRUE(a.start());
  // A path that is not in clean form gets 301 to its clean form with the query kept, before the
  // route or method is looked at: DELETE on "/v1/./manifest" is redirected, not refused. A clean
  // path without a route gets 303 to the manifest and loses its query. An empty location means
  // that no redirect target is expected.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
  } cases[] = {
      {"GET", "/", 303, "/v1/manifest"},
      {"GET", "/?product=x", 303, "/v1/manifest"},
      {"POST", "/nothing-here", 303, "/v1/manifest"},
      {"GET", "/v1/manifest/", 303, "/v1/manifest"},
      {"GET", "/admin/", 303, "/v1/manifest"},
      {"GET", "/v1//latest?os=linux", 301, "/v1/latest?os=linux"},
      {"DELETE", "/v1/./manifest", 301, "/v1/manifest"},
      {"GET", "/v1/latest/", 400, ""},   // the subtree handler, not the catch-all
      {"GET", "/v1/%6Catest", 400, ""},  // routed by the decoded path
      {"GET", "/v1/%2E/manifest?x=1", 301, "/v1/manifest?x=1"},
      {"GET", "/a//b%20c", 301, "/a/b%20c"},
      {"HEAD", "/v1/manifest", 405, ""},
      {"get", "/v1/manifest", 405, ""},
      {"GET", "/healthz", 204, ""},
      {"PUT", "/healthz", 204, ""},
  };
  for (const auto& c : cases) {
    auto r = request(a.port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.header("Location"), c.location) << c.method << " " << c.target;
  }
  auto redirect = a.get("/");
  EXPECT_EQ(redirect.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(redirect.body.find("/v1/manifest"), std::string::npos);
  EXPECT_FALSE(redirect.has("Access-Control-Allow-Origin"));
}

TEST(Manifest, ETagCacheControlCorsAnd304) {
  Agent a;
  ASSERT_TRUE(a.start());
  auto r = a.get("/v1/manifest");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header("Vary"), "Origin");
  EXPECT_FALSE(r.header("Date").empty());
  std::string tag = r.header("ETag");
  // 64 characters between two quotes. The assertion comes first because substr below relies on
  // that length.
  ASSERT_EQ(tag.size(), 66u);
  std::string digits = tag.substr(1, 64);
  // Forms that must match: the tag itself, weak, without quotes, second in a list, and after an
  // empty list element with stray blanks around it.
  for (const std::string& inm :
       {tag, "W/" + tag, digits, "\"x\", " + tag, "a,,  W/\"" + digits + "\"  "}) {
    auto c = a.get("/v1/manifest", {"If-None-Match: " + inm});
    EXPECT_EQ(c.status, 304) << inm;
    EXPECT_EQ(c.body, "");
    // A 304 keeps the tag and the CORS header but drops the headers that describe a body.
    EXPECT_FALSE(c.has("Content-Type")) << inm;
    EXPECT_FALSE(c.has("Content-Length")) << inm;
    EXPECT_EQ(c.header("ETag"), tag);
    EXPECT_EQ(c.header("Access-Control-Allow-Origin"), "*");
  }
  std::string upper = digits;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Forms that must not match here: the wildcard, a lower-case weak prefix and upper-case digits,
  // so the comparison is case-sensitive.
  for (const std::string& inm : {std::string("*"), "w/" + tag, upper}) {
    EXPECT_EQ(a.get("/v1/manifest", {"If-None-Match: " + inm}).status, 200) << inm;
  }
  // Only the first If-None-Match header counts.
  EXPECT_EQ(a.get("/v1/manifest", {"If-None-Match: \"nope\"", "If-None-Match: " + tag}).status,
            200);
}

// No product or a blank one selects default_product. Any other value is compared as it stands, so
// "b" with a trailing blank is as unknown as "zzz", and both get the whole manifest, recognised by
// its leading vendor. A product stored without releases answers null, not an empty object.
TEST(Manifest, ProductResolution) {
  Agent::Options o;
  o.writeManifest = true;
  o.manifest =
      R"({"vendor":"V","default_product":"a","products":{"a":{"product":"a"},"b":{"product":"b"}}})";
  Agent a(o);
  ASSERT_TRUE(a.start());
  EXPECT_EQ(a.get("/v1/manifest").body, R"({"product":"a","releases":null})");
  EXPECT_EQ(a.get("/v1/manifest?product=b").body, R"({"product":"b","releases":null})");
  EXPECT_EQ(a.get("/v1/manifest?product=%20%20").body, R"({"product":"a","releases":null})");
  EXPECT_TRUE(a.get("/v1/manifest?product=b%20").body.starts_with(R"({"vendor":"V")"));
  EXPECT_TRUE(a.get("/v1/manifest?product=zzz").body.starts_with(R"({"vendor":"V")"));
}

// A large answer goes out from its in-memory file: whole, framed, the next pipelined request
// answered after it, and the same bytes again after a change elsewhere; a client that leaves
// in the middle of one costs only its own connection.
TEST(Manifest, LargeAnswerIsSentWhole) {
  std::string releases;
  for (int b = 0; b < 5000; ++b) {
    if (b > 0) releases += ',';
    releases +=
        R"("b)" + std::to_string(b) + R"(":{"stable":{"amd64":{"64":{"linux":{"version":")" +
        std::string(600, 'v') +
        R"(","released_at":"2025-01-01T00:00:00Z","assets":[{"url":"u","sha256":"s"}]}}}}})";
  }
  Agent::Options o;
  o.writeManifest = true;
  o.manifest = R"({"vendor":"V","default_product":"big","products":{"big":{"product":"big",)"
               R"("releases":{)" +
               releases + "}}}}";
  // The expected bytes come from the store's own parser and writer, since the service answers in
  // that form and not in the layout typed above.
  store::MultiManifest m;
  ASSERT_TRUE(store::fromJSON(o.manifest, m, false));
  const std::string expected = store::toJSON(*m.Products->at("big"), false);
  // The versions alone take 5000 x 600 = 3,000,000 bytes, so the remaining text puts the answer
  // above this bound.
  ASSERT_GT(expected.size(), 3'000'000u);
  Agent a(o);
  ASSERT_TRUE(a.start());

  Connection c(a.port());
  // All three requests leave in one send before anything is read, so the answers must come back in
  // request order on one connection.
  c.send(
      "GET /v1/manifest HTTP/1.1\r\n\r\nGET /v1/manifest HTTP/1.1\r\n\r\n"
      "GET /healthz HTTP/1.1\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Length"), std::to_string(expected.size()));
    // Compared inside EXPECT_TRUE so that a mismatch prints the size rather than megabytes of
    // text.
    EXPECT_TRUE(r->body == expected) << r->body.size();
    EXPECT_EQ(r->header("ETag"), api::entityTag(expected));
  }
  // This answer parses only if both large bodies took up exactly their Content-Length; a byte too
  // many or too few would shift its status line.
  auto health = c.read();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 204);

  for (int i = 0; i < 5; ++i) {
    Connection leaving(a.port());
    leaving.send("GET /v1/manifest HTTP/1.1\r\n\r\nGET /v1/manifest HTTP/1.1\r\n\r\n");
  }  // closed unread
  EXPECT_EQ(a.get("/healthz").status, 204);

  // Changes the stored manifest but not product "big", so its bytes and the tag computed before
  // the change must both still hold.
  ASSERT_EQ(a.post("/v1/products", R"({"product":"other"})").status, 200);
  auto again = a.get("/v1/manifest");
  EXPECT_TRUE(again.body == expected);
  EXPECT_EQ(a.get("/v1/manifest", {"If-None-Match: " + api::entityTag(expected)}).status, 304);
}

TEST(Conventions, PreflightAndErrorForm) {
  Agent a;
  ASSERT_TRUE(a.start());
  for (const char* path :
       {"/healthz", "/v1/manifest", "/v1/latest", "/v1/latest/x", "/v1/values", "/v1/branches",
        "/v1/channels", "/v1/products", "/v1/publish", "/v1/config"}) {
    // Asks for DELETE on purpose: the allowed methods are a fixed list and do not echo the
    // request. The list is also the same for routes that refuse some of its methods, such as
    // /v1/publish.
    auto r = request(a.port(), "OPTIONS", path, "", {"Access-Control-Request-Method: DELETE"});
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << path;
    EXPECT_EQ(r.header("Vary"), "Origin") << path;
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET,POST,OPTIONS") << path;
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Authorization,Content-Type") << path;
    EXPECT_EQ(r.body, "") << path;
  }
  // Methods are case-sensitive, so this is no preflight but an ordinary wrong method.
  auto lower = request(a.port(), "options", "/v1/values");
  EXPECT_EQ(lower.status, 405);
  EXPECT_EQ(lower.body, "method not allowed\n");
  EXPECT_EQ(lower.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(lower.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(lower.header("Access-Control-Allow-Origin"), "*");
  // "method not allowed" has 18 characters, and the newline makes 19.
  EXPECT_EQ(lower.header("Content-Length"), "19");
  // Unlike the 405 of /v1/values, the one from publish carries no CORS header, although its
  // preflight answer does.
  auto publish = request(a.port(), "GET", "/v1/publish");
  EXPECT_EQ(publish.status, 405);
  EXPECT_FALSE(publish.has("Access-Control-Allow-Origin"));
}

}  // namespace
}  // namespace itest

namespace itest {
namespace {

TEST(Admin, PageForAnyMethodWithTagAnd304) {
  Agent a;
  ASSERT_TRUE(a.start());
  auto page = a.get("/admin");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Drovask Admin</title>"), std::string::npos);
  const std::string tag = page.header("ETag");
  EXPECT_EQ(tag.size(), 66u);
  // OPTIONS is in the list because /admin has no preflight handling: it returns the page like the
  // other methods, without CORS headers.
  for (const char* m : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    auto r = request(a.port(), m, "/admin");
    EXPECT_EQ(r.status, 200) << m;
    EXPECT_EQ(r.body, page.body) << m;
    EXPECT_EQ(r.header("ETag"), tag) << m;
    EXPECT_FALSE(r.has("Access-Control-Allow-Origin")) << m;
    EXPECT_FALSE(r.has("Cache-Control")) << m;
  }
  auto cached = a.get("/admin", {"If-None-Match: " + tag});
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.body, "");
  EXPECT_FALSE(cached.has("Content-Type"));
  EXPECT_EQ(cached.header("ETag"), tag);
}

}  // namespace
}  // namespace itest
