#include "ops/access_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

// The exact bytes, with the members only some answers have, each after the ones before.
TEST(AccessLog, LineBytesWithVariantAndActor) {
  http::Exchange e = exchange();
  e.userAgent = "curl/8.0";
  e.variant = "canary";
  e.actor = "ci<bot>";
  e.status = 404;
  e.bodyBytes = 0;
  e.duration = std::chrono::microseconds(7);
  std::string line = "kept";
  auto t = system_clock::time_point(std::chrono::milliseconds(1767323045008));
  ops::AccessLog::format(line, e, t);
  EXPECT_EQ(
      line,
      "kept{\"time\":\"2026-01-02T03:04:05.008Z\",\"remote\":\"[::1]:4000\",\"method\":\"GET\","
      "\"path\":\"/v1/latest\",\"query\":\"product=a%20b\\u0026os=linux\",\"status\":404,"
      "\"bytes\":0,\"duration_us\":7,\"user_agent\":\"curl/8.0\",\"variant\":\"canary\","
      "\"actor\":\"ci\\u003cbot\\u003e\"}\n");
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

// Reads what a log writing to a pipe gave, once the log is gone; lines() runs the log.
template <class F>
std::string drained(F lines) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  std::string out;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
  });
  lines(fds[1]);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  return out;
}

// Each serving thread writes into its own buffer: every line of every thread arrives once,
// each thread's in its order; a thread that served an earlier log starts afresh in the next.
TEST(AccessLog, LinesOfSeveralThreadsAllArriveEachInOrder) {
  constexpr int kThreads = 4, kLines = 3000;  // more than one drain's worth per thread
  for (int log = 0; log < 2; ++log) {
    SCOPED_TRACE(log);
    std::string out = drained([&](int fd) {
      ops::AccessLog accessLog(fd);
      auto serve = [&](int t) {
        http::Exchange e = exchange();
        const std::string peer = std::to_string(t);  // the exchange only views it
        e.peer = peer;
        for (int i = 0; i < kLines; ++i) {
          e.bodyBytes = static_cast<uint64_t>(i);
          accessLog.record(e);
        }
      };
      std::vector<std::thread> threads;
      for (int t = 1; t < kThreads; ++t) threads.emplace_back(serve, t);
      serve(0);  // this thread, in both logs
      for (auto& thread : threads) thread.join();
    });
    std::map<std::string, int64_t> next;
    size_t start = 0;
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      boost::json::object o = boost::json::parse(out.substr(start, end - start)).as_object();
      int64_t& expected = next[std::string(o.at("remote").as_string())];
      ASSERT_EQ(o.at("bytes").to_number<int64_t>(), expected);
      ++expected;
    }
    EXPECT_EQ(start, out.size());
    ASSERT_EQ(next.size(), size_t{kThreads});
    for (const auto& [thread, count] : next) EXPECT_EQ(count, kLines) << thread;
  }
}

}  // namespace
