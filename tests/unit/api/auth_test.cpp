#include <gtest/gtest.h>

#include <string>

#include "api/server.h"

namespace api {
namespace {

TEST(CheckBearer, OpenWithoutATokenElseExactlyBearerAndTheToken) {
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

}  // namespace
}  // namespace api
