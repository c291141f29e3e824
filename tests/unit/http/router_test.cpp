/*
 * Checks path cleaning, redirects and route selection by calling the router directly, without
 * sockets. Handlers made by named() write a fixed word as the body, so the body of an answer tells
 * which route was taken. makeRequest() splits a target into path and query in place of the
 * server's parser. Tests with the fixture use a routing table with a redirecting fallback, while
 * the others build small routers to show one rule each.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A handler that writes its name as the body.
http::Handler named(std::string name) {
  // The name is captured by copy, so the handler stays valid after the argument of named() is
  // gone.
  return [name](const http::Request&, http::Response& w) { w.body = name; };
}

http::Request makeRequest(std::string_view method, std::string_view target) {
  http::Request r;
  r.method = method;
  r.target = target;
  size_t q = target.find('?');
  // Without a '?' q is npos and substr() takes the whole target. A target ending in a bare '?'
  // gets the same empty rawQuery as one without a query.
  r.path = target.substr(0, q);
  r.rawQuery = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  return r;
}

TEST(CleanPath, Table) {
  struct Case {
    std::string_view in, want;
  };
  // A trailing slash survives only if the input ends with one: "/a/b/../" gives "/a/", but
  // "/a/b/.." gives "/a". A ".." at the root is dropped: in "/../../a/../../b/" the first two do
  // nothing, the third removes "a", the fourth does nothing again, and "/b/" is left.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"a", "/a"},
      {"a/b/", "/a/b/"},
      {"/a", "/a"},
      {"/a/", "/a/"},
      {"/a//b", "/a/b"},
      {"///a///b///", "/a/b/"},
      {"/v1//latest", "/v1/latest"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/./", "/"},
      {"/.", "/"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/../../a/../../b/", "/b/"},
      {"/a/b/c/../../d", "/a/d"},
      {"/..a/b../.c", "/..a/b../.c"},
      {"/a/.../b", "/a/.../b"},
      {"/%2e%2e/a", "/%2e%2e/a"},  // escapes are not resolved
  };
  for (const Case& c : cases) EXPECT_EQ(http::cleanPath(c.in), c.want) << "path " << c.in;
}

TEST(Redirect, FormDependsOnMethod) {
  struct Case {
    std::string_view method;
    int status;
    std::string_view contentType, body;
  };
  // Only GET gets the HTML note. HEAD gets its Content-Type without the body, and other methods
  // get neither. Methods are compared with case, so "get" counts as another method.
  const Case cases[] = {
      {"GET", 303, "text/html; charset=utf-8", "<a href=\"/v1/manifest\">See Other</a>.\n"},
      {"GET", 301, "text/html; charset=utf-8", "<a href=\"/v1/manifest\">Moved Permanently</a>.\n"},
      {"HEAD", 303, "text/html; charset=utf-8", ""},
      {"POST", 303, "", ""},
      {"get", 303, "", ""},
  };
  for (const Case& c : cases) {
    http::Response w;
    // An earlier body has to go even where the redirect writes none, as for HEAD and POST.
    w.body = "stale";
    http::redirect(makeRequest(c.method, "/"), w, "/v1/manifest", c.status);
    EXPECT_EQ(w.status, c.status) << c.method;
    EXPECT_EQ(w.get("Location"), "/v1/manifest") << c.method;
    EXPECT_EQ(w.get("Content-Type"), c.contentType) << c.method;
    EXPECT_EQ(w.body, c.body) << c.method;
  }
}

TEST(Redirect, EscapesLocationInBody) {
  http::Response w;
  http::redirect(makeRequest("GET", "/"), w, "/a?x=\"<'&'>\"", 301);
  EXPECT_EQ(w.get("Location"), "/a?x=\"<'&'>\"");
  // The header carries the location unchanged, while the body escapes quotes, angle brackets and
  // the ampersand, so that the location cannot end the href attribute or open a tag.
  EXPECT_EQ(w.body, "<a href=\"/a?x=&#34;&lt;&#39;&amp;&#39;&gt;&#34;\">Moved Permanently</a>.\n");
}

// The service's own table: exact routes, the /v1/latest/ subtree and a 303 catch-all.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router_.fallback([](const http::Request& r, http::Response& w) {
      http::redirect(r, w, "/v1/manifest", 303);
    });
    router_.exact("/healthz", named("health"));
    router_.exact("/v1/manifest", named("manifest"));
    router_.exact("/v1/latest", named("latest"));
    // The pattern with the trailing slash does not cover "/v1/latest" itself, and the exact route
    // does not cover "/v1/latest/", so both are registered, with different names to tell them
    // apart.
    router_.subtree("/v1/latest/", named("latestPath"));
  }

  http::Response serve(std::string_view method, std::string_view target) const {
    http::Response w;
    router_.serve(makeRequest(method, target), w);
    return w;
  }

  http::Router router_;
};

TEST_F(RouterTest, Dispatch) {
  struct Case {
    std::string_view method, target;
    std::string_view handler;  // body the handler writes; "" for a redirect
    int status;
    std::string_view location;
  };
  // An unclean path gets a 301 to its clean form with the query kept, before any route is tried;
  // an unknown clean path gets the fallback's 303. "/v1/latestx" and "/v1/manifest/" show that
  // neither a common prefix nor an added slash is enough for an exact route. Methods play no part
  // in choosing a route.
  const Case cases[] = {
      {"GET", "/healthz", "health", 200, ""},
      {"GET", "/v1/manifest?product=x", "manifest", 200, ""},
      {"HEAD", "/v1/manifest", "manifest", 200, ""},
      {"FOO", "/v1/manifest", "manifest", 200, ""},
      {"GET", "/v1/latest?os=linux", "latest", 200, ""},
      {"GET", "/v1/latest/", "latestPath", 200, ""},
      {"GET", "/v1/latest/p/b/c/x86/64/linux", "latestPath", 200, ""},
      {"GET", "/v1/latestx", "", 303, "/v1/manifest"},
      {"GET", "/v1/manifest/", "", 303, "/v1/manifest"},
      {"GET", "/admin/", "", 303, "/v1/manifest"},
      {"POST", "/nothing-here", "", 303, "/v1/manifest"},
      {"GET", "/?product=x", "", 303, "/v1/manifest"},
      {"GET", "/v1//latest?os=linux", "", 301, "/v1/latest?os=linux"},
      {"GET", "/v1/./latest", "", 301, "/v1/latest"},
      {"GET", "/v1/latest/x/../", "", 301, "/v1/latest/"},
      {"GET", "//healthz?", "", 301, "/healthz"},
      {"POST", "/v1/../healthz?a=1&b", "", 301, "/healthz?a=1&b"},
      {"get", "/v1//latest", "", 301, "/v1/latest"},
      {"CONNECT", "//healthz", "", 303, "/v1/manifest"},  // never redirected
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    http::Response w = serve(c.method, c.target);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.get("Location"), c.location);
    // Redirect rows leave the handler empty, and their bodies are not compared here.
    if (!c.handler.empty()) {
      EXPECT_EQ(w.body, c.handler);
    }
  }
}

TEST(Router, LongestSubtreeWinsAndNoFallbackIsNotFound) {
  http::Router router;
  router.subtree("/a/b/", named("ab"));
  router.subtree("/a/", named("a"));
  struct Case {
    std::string_view path;
    int status;
    std::string_view body;
  };
  // "/a/b" lacks the slash that the pattern "/a/b/" ends with, so it falls to the shorter "/a/".
  // "/b" matches nothing, and without a fallback the router answers 404 itself.
  const Case cases[] = {
      {"/a/b/c", 200, "ab"}, {"/a/b/", 200, "ab"},       {"/a/c", 200, "a"},
      {"/a/b", 200, "a"},    {"/b", 404, "not found\n"},
  };
  for (const Case& c : cases) {
    http::Response w;
    router.serve(makeRequest("GET", c.path), w);
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
  }
}

// serve() names what matched, from a closed set that patterns() lists, never the path.
TEST(Router, ServeReturnsTheMatchedPattern) {
  http::Router router;
  router.exact("/v1/latest", named("q"));
  router.subtree("/v1/latest/", named("p"));
  std::vector<std::string_view> all = router.patterns();
  // "%6C" is an encoded 'l', so the escaped path must match "/v1/latest": routes are compared with
  // the decoded path. Requests that reach no handler still get a name, one for unclean paths and
  // one for unmatched ones.
  const std::pair<std::string_view, std::string_view> noFallback[] = {
      {"/v1/latest", "/v1/latest"},           {"/v1/latest/a/b/c/d/e/f", "/v1/latest/"},
      {"/v1/%6Catest", "/v1/latest"},         {"/v1//latest", http::Router::kUncleanRoute},
      {"/elsewhere", http::Router::kNoRoute},
  };
  for (auto [path, route] : noFallback) {
    http::Response w;
    EXPECT_EQ(router.serve(makeRequest("GET", path), w), route) << path;
    // Looking the result up in patterns() makes sure that a caller which prepares one entry per
    // pattern never meets an unlisted name.
    EXPECT_NE(std::find(all.begin(), all.end(), route), all.end()) << route;
  }
  router.fallback(named("f"));
  http::Response w;
  EXPECT_EQ(router.serve(makeRequest("GET", "/elsewhere"), w), http::Router::kFallbackRoute);
}

TEST(Router, LaterRegistrationReplacesEarlier) {
  http::Router router;
  router.exact("/x", named("old"));
  router.exact("/x", named("new"));
  http::Response w;
  router.serve(makeRequest("GET", "/x"), w);
  EXPECT_EQ(w.body, "new");
}

}  // namespace
