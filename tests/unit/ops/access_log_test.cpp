#include "ops/access_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <string>

namespace {

using std::chrono::system_clock;

http::Exchange exchange() {
  http::Exchange e;
  e.route = "/v1/latest";
  e.method = "GET";
  e.path = "/v1/latest";
  e.query = "product=a%20b&os=linux";
  e.userAgent = "agent \"quoted\"\n\x01 \xff";
  e.peer = "[::1]:4000";
  e.status = 200;
  e.bodyBytes = 812;
  e.duration = std::chrono::microseconds(1234) + std::chrono::nanoseconds(999);
  return e;
}

// Every field, with the client's text escaped so that each line stays one JSON object.
TEST(AccessLog, LineIsOneJsonObject) {
  std::string line;
  auto t = system_clock::time_point(std::chrono::milliseconds(1767323045678));  // 2026-01-02
  ops::AccessLog::format(line, exchange(), t);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  boost::json::object o = boost::json::parse(line).as_object();
  EXPECT_EQ(o.at("time"), "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(o.at("remote"), "[::1]:4000");
  EXPECT_EQ(o.at("method"), "GET");
  EXPECT_EQ(o.at("path"), "/v1/latest");
  EXPECT_EQ(o.at("query"), "product=a%20b&os=linux");
  EXPECT_EQ(o.at("status"), 200);
  EXPECT_EQ(o.at("bytes"), 812);
  EXPECT_EQ(o.at("duration_us"), 1234);
  EXPECT_EQ(o.at("user_agent"), "agent \"quoted\"\n\x01 \xEF\xBF\xBD");
  EXPECT_EQ(o.size(), 9u);
}

// Lines reach the output from the writer thread, in order, and the last ones at the latest
// when the log is destroyed.
TEST(AccessLog, WritesFromItsThreadAndFlushesAtTheEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    ops::AccessLog log(fds[1]);
    http::Exchange e = exchange();
    for (int i = 0; i < 100; ++i) {
      e.status = 200 + i;
      log.record(e);
    }
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  size_t start = 0;
  for (int i = 0; i < 100; ++i) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << i;
    EXPECT_EQ(boost::json::parse(out.substr(start, end - start)).at("status"), 200 + i);
    start = end + 1;
  }
  EXPECT_EQ(start, out.size());
}

}  // namespace
