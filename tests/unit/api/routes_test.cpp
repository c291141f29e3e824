#include <gtest/gtest.h>

#include <string_view>

#include "api/server.h"

namespace api {
namespace {

// Each route's methods and CORS answers, from the route table alone: the write routes carry
// CORS headers only on their preflight, /admin and the catch-all never, the others on every
// answer; a refused method is 405 with no Allow header.
TEST(Routes, MethodsAndCorsPerRoute) {
  store::Store st("/nonexistent/m.json", "V", "P");
  const Server server(st, "t0k");  // a write without the token stops at 401
  const http::Router router = server.routes();
  enum Cors { None, Simple, Preflight };
  struct Case {
    std::string_view method, path;
    int status;
    Cors cors;
  } cases[] = {
      {"GET", "/healthz", 204, Simple},
      {"DELETE", "/healthz", 204, Simple},
      {"OPTIONS", "/healthz", 204, Preflight},
      {"GET", "/admin", 200, None},
      {"OPTIONS", "/admin", 200, None},
      {"GET", "/v1/manifest", 200, Simple},
      {"HEAD", "/v1/manifest", 405, Simple},
      {"get", "/v1/manifest", 405, Simple},
      {"OPTIONS", "/v1/manifest", 204, Preflight},
      {"GET", "/v1/values", 200, Simple},
      {"POST", "/v1/values", 405, Simple},
      {"GET", "/v1/branches", 200, Simple},
      {"GET", "/v1/channels", 200, Simple},
      {"PUT", "/v1/channels", 405, Simple},
      {"GET", "/v1/latest", 400, Simple},
      {"POST", "/v1/latest", 405, Simple},
      {"GET", "/v1/latest/a/b", 400, Simple},
      {"DELETE", "/v1/latest/a/b", 405, Simple},
      {"OPTIONS", "/v1/latest/a", 204, Preflight},
      {"GET", "/v1/products", 200, Simple},
      {"POST", "/v1/products", 401, Simple},
      {"PUT", "/v1/products", 405, Simple},
      {"POST", "/v1/publish", 401, None},
      {"GET", "/v1/publish", 405, None},
      {"OPTIONS", "/v1/publish", 204, Preflight},
      {"POST", "/v1/config", 401, None},
      {"PUT", "/v1/config", 405, None},
      {"OPTIONS", "/v1/config", 204, Preflight},
      {"GET", "/elsewhere", 303, None},
      {"OPTIONS", "/elsewhere", 303, None},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = c.method;
    r.target = r.path = c.path;
    http::Response w;
    router.serve(r, w);
    const std::string what = std::string(c.method) + " " + std::string(c.path);
    EXPECT_EQ(w.status, c.status) << what;
    EXPECT_EQ(w.get("Access-Control-Allow-Origin"), c.cors == None ? "" : "*") << what;
    EXPECT_EQ(w.get("Access-Control-Allow-Methods"), c.cors == Preflight ? "GET,POST,OPTIONS" : "")
        << what;
    EXPECT_EQ(w.get("Allow"), "") << what;
    if (c.status == 405) {
      EXPECT_EQ(w.body, "method not allowed\n") << what;
    }
  }
}

}  // namespace
}  // namespace api
