#include "ops/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::microseconds;

// The value of one sample line (the text after "name{labels} "), or -1 when absent.
double sample(const std::string& text, const std::string& series) {
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

std::string exposed(const ops::HttpMetrics& m) {
  std::string out = "\n";
  m.expose(out);
  return out;
}

// Counts from several threads are summed; an unknown route and unknown or lower-case
// methods fold into fixed label values.
TEST(HttpMetrics, SumsThreadsAndFoldsLabels) {
  ops::HttpMetrics m({"/v1/latest", "/v1/latest/", "none"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m] {
      m.connectionOpened();
      for (int i = 0; i < 1000; ++i) m.request("/v1/latest", "GET", 200, microseconds(10));
      m.request("/v1/latest/", "get", 304, microseconds(10));
      m.request("/v1/latest/", "BREW", 304, microseconds(10));
      m.request("/raw/path/from/a/client", "GET", 404, microseconds(10));
    });
  }
  for (auto& t : threads) t.join();
  m.connectionClosed();
  std::string text = exposed(m);
  EXPECT_EQ(
      sample(text,
             R"(manifest_agent_http_requests_total{route="/v1/latest",method="GET",code="200"})"),
      4000);
  EXPECT_EQ(
      sample(
          text,
          R"(manifest_agent_http_requests_total{route="/v1/latest/",method="other",code="304"})"),
      8);
  EXPECT_EQ(
      sample(text, R"(manifest_agent_http_requests_total{route="none",method="GET",code="404"})"),
      4);
  EXPECT_EQ(text.find("/raw/path"), std::string::npos);
  EXPECT_EQ(sample(text, "manifest_agent_http_connections_accepted_total"), 4);
  EXPECT_EQ(sample(text, "manifest_agent_http_connections"), 3);
  EXPECT_EQ(
      sample(text, R"(manifest_agent_http_request_duration_seconds_count{route="/v1/latest"})"),
      4000);
}

// A duration lands in the first bucket whose bound it does not exceed; buckets are cumulative.
TEST(HttpMetrics, HistogramBuckets) {
  struct Case {
    microseconds d;
    const char* le;      // the first bucket counting it
    const char* before;  // the bucket just below, which must not
  } cases[] = {
      {microseconds(50), "5e-05", nullptr},    {microseconds(51), "0.0001", "5e-05"},
      {microseconds(1000), "0.001", "0.0005"}, {microseconds(1'000'000), "1", "0.5"},
      {microseconds(1'000'001), "+Inf", "1"},
  };
  for (const Case& c : cases) {
    ops::HttpMetrics m({"/x"});
    m.request("/x", "GET", 200, c.d);
    std::string text = exposed(m);
    std::string bucket = R"(manifest_agent_http_request_duration_seconds_bucket{route="/x",le=")";
    EXPECT_EQ(sample(text, bucket + c.le + "\"}"), 1) << c.d.count();
    EXPECT_EQ(sample(text, bucket + "+Inf\"}"), 1) << c.d.count();
    if (c.before) {
      EXPECT_EQ(sample(text, bucket + c.before + "\"}"), 0) << c.d.count();
    }
    EXPECT_DOUBLE_EQ(
        sample(text, R"(manifest_agent_http_request_duration_seconds_sum{route="/x"})"),
        c.d.count() / 1e6);
  }
}

TEST(WriteMetrics, ResultsSizeAndCounts) {
  ops::WriteMetrics m;
  m.record({true, microseconds(300), 1234});
  m.record({false, microseconds(100), 0});
  std::string text = "\n";
  m.expose(text, {2, 7});
  EXPECT_EQ(sample(text, R"(manifest_agent_manifest_writes_total{result="ok"})"), 1);
  EXPECT_EQ(sample(text, R"(manifest_agent_manifest_writes_total{result="error"})"), 1);
  EXPECT_EQ(sample(text, "manifest_agent_manifest_bytes"), 1234);  // a failure keeps the last size
  EXPECT_EQ(sample(text, "manifest_agent_manifest_write_duration_seconds_count"), 2);
  EXPECT_EQ(sample(text, "manifest_agent_products"), 2);
  EXPECT_EQ(sample(text, "manifest_agent_releases"), 7);
}

}  // namespace
