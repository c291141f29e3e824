#include <gtest/gtest.h>

#include "cli/remote.h"

namespace {

TEST(LoopbackHost, OnlyNamesOfThisMachine) {
  struct Case {
    std::string_view host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"localhost.evil", false},
      {"localhos", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"example.com", false},
      {"127.0.0.1.nip.io", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(cli::isLoopbackHost(c.host), c.loopback) << c.host;
}

}  // namespace
