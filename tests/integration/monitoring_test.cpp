// The metrics listener and the access log, against the real binary.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include "harness.h"

namespace itest {
namespace {

// Starts real agents configured through their environment, sends them known requests and checks
// what they report about themselves. One source is the text exposition scraped from a listener on
// a second port, the other the JSON lines on standard output. The counter tests read series out of
// a scrape as plain text, so label order and spelling count. The log tests poll the output until
// the expected paths appear, because a line may be written after its answer has arrived. The last
// test covers start-up: silence by default, and exit code 1 for bad settings.
const std::string kPublish =
    R"({"product":"P","branch":"1.x","channel":"stable","arch":"amd64","bit":"64","os":"linux",)"
    R"("release":{"version":"1.0.0","released_at":"2025-10-15T12:00:00Z",)"
    R"("assets":[{"url":"https://x/a.zip","sha256":"abc","size_bytes":12}]}})";
// The same slot asked for in two forms. The query form is counted under the route "/v1/latest" and
// the path form under "/v1/latest/", so the tests can tell the two apart.
const std::string kLatestQuery =
    "/v1/latest?product=P&branch=1.x&channel=stable&arch=amd64&bit=64&os=linux";
const std::string kLatestPath = "/v1/latest/P/1.x/stable/amd64/64/linux";

// The value of one series in a scrape; 0 when absent (a counter not yet counted).
double sample(const std::string& scrape, const std::string& series) {
  std::istringstream lines(scrape);
  for (std::string line; std::getline(lines, line);) {
    // The space after the name ends the match, so a series whose name merely begins with the
    // wanted one is passed over. With "manifest_agent_releases 1" the number starts at size() + 1,
    // just behind that space.
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return 0;
}

// Builds the series exactly as exposed, since sample() compares text: labels in the order route,
// method, code. For "/v1/latest", "GET" and 200 the name ends in
// {route="/v1/latest",method="GET",code="200"}.
std::string requests(const std::string& route, const std::string& method, int code) {
  return "manifest_agent_http_requests_total{route=\"" + route + "\",method=\"" + method +
         "\",code=\"" + std::to_string(code) + "\"}";
}

// promtool's verdict on an exposition: "" when it is clean, else its complaint.
std::string promtoolCheck(const std::string& scrape, const std::string& dir) {
  // The scrape goes through a file in the agent's directory, which the shell then feeds to
  // promtool's standard input.
  std::string file = dir + "/scrape.txt";
  writeFile(file, scrape);
  const support::Outcome o = support::runShell("promtool check metrics < " + file);
  return o.status == 0 ? "" : "promtool: " + o.out;
}

bool havePromtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

// Options of an agent with its metrics on metricsPort.
Agent::Options monitored(int metricsPort, std::map<std::string, std::string> env = {}) {
  Agent::Options o;
  o.env = std::move(env);
  // Set after env is moved in, so it replaces a METRICS_ADDR the caller may have passed. The
  // caller picks the port beforehand because it needs the number for its scrapes.
  o.env["METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metricsPort);
  return o;
}

// A request to the metrics listener. Sent on a Connection of its own rather than by
// request(), which records answers for the check against the public API's description.
Response scrape(int metricsPort, const std::string& method = "GET",
                const std::string& target = "/metrics") {
  Connection c(metricsPort);
  c.send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  // An answer to HEAD has headers but no body, even if they announce a length, so read() is told
  // which kind to expect. If nothing can be read, the caller gets a default Response and its
  // status check fails.
  auto r = c.read(method == "HEAD");
  return r ? *r : Response{};
}

// Known requests move exactly their series, by route pattern, and the store's figures follow
// the file; the exposition is clean by promtool.
TEST(Metrics, ScrapeBeforeAndAfterKnownRequests) {
  int mport = freePort();
  Agent a(monitored(mport, {{"API_TOKEN", "secret-token-4711"}}));
  ASSERT_TRUE(a.start()) << a.stderrText();
  Response first = scrape(mport);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& before = first.body;

  // From here to the second scrape, every request is part of the expected counts. Adding one means
  // changing the deltas below, at least that of the accepted connections.
  ASSERT_EQ(a.post("/v1/publish", kPublish, {"Authorization: Bearer secret-token-4711"}).status,
            200);
  EXPECT_EQ(a.post("/v1/publish", kPublish).status, 401);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(a.get(kLatestQuery).status, 200);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(a.get(kLatestPath).status, 200);
  Response publicMetrics = a.get("/metrics");  // the public port keeps its catch-all
  EXPECT_EQ(publicMetrics.status, 303);
  EXPECT_EQ(publicMetrics.header("Location"), "/v1/manifest");
  EXPECT_EQ(request(a.port(), "get", "/v1/latest/x").status, 405);  // method folded

  Response second = scrape(mport);
  ASSERT_EQ(second.status, 200);
  const std::string& after = second.body;
  // Differences rather than totals, so that whatever was counted before the first scrape, start-up
  // included, does not matter. A series absent from the first scrape counts from 0.
  auto delta = [&](const std::string& series) {
    return sample(after, series) - sample(before, series);
  };
  EXPECT_EQ(delta(requests("/v1/publish", "POST", 200)), 1) << after;
  EXPECT_EQ(delta(requests("/v1/publish", "POST", 401)), 1);
  EXPECT_EQ(delta(requests("/v1/latest", "GET", 200)), 3);
  EXPECT_EQ(delta(requests("/v1/latest/", "GET", 200)), 2);
  EXPECT_EQ(delta(requests("catch-all", "GET", 303)), 1);
  // The lowercase "get" is labelled "other" instead of getting a label of its own, so clients
  // cannot create new series by inventing methods.
  EXPECT_EQ(delta(requests("/v1/latest/", "other", 405)), 1);
  EXPECT_EQ(delta(R"(manifest_agent_http_request_duration_seconds_count{route="/v1/latest"})"), 3);
  // One connection for each request above: 2 publishes, 3 queries, 2 paths, /metrics and the
  // lowercase get make 9. The scrapes go to the other listener and are not included.
  EXPECT_EQ(delta("manifest_agent_http_connections_accepted_total"), 9);
  EXPECT_EQ(after.find("/v1/latest/P"), std::string::npos) << "a raw path became a label";

  // The publish refused with 401 never reached the file, so one write is counted for two posts.
  EXPECT_EQ(delta(R"(manifest_agent_manifest_writes_total{result="ok"})"), 1);
  EXPECT_EQ(sample(after, "manifest_agent_manifest_write_duration_seconds_count"), 1);
  EXPECT_EQ(sample(after, "manifest_agent_manifest_bytes"),
            static_cast<double>(a.manifestFile().size()));
  EXPECT_EQ(sample(after, "manifest_agent_releases"), 1);
  EXPECT_EQ(sample(after, "manifest_agent_products"), 2);  // YourProduct and P
  // The newline put in front ties each name to the start of a line, so a mention in a HELP or TYPE
  // comment does not pass for a sample. The trailing space or brace marks the name's end.
  for (const char* family : {"manifest_agent_build_info{", "process_resident_memory_bytes ",
                             "process_cpu_seconds_total ", "process_open_fds ",
                             "process_start_time_seconds ", "manifest_agent_http_connections "}) {
    EXPECT_NE(after.find(std::string("\n") + family), std::string::npos) << family;
  }
  EXPECT_GT(sample(after, "process_resident_memory_bytes"), 0);

  // GTEST_SKIP leaves the test at once, so this check has to come last. Failures recorded above
  // still fail the test.
  if (!havePromtool()) GTEST_SKIP() << "promtool missing (scripts/install-deps test installs it)";
  EXPECT_EQ(promtoolCheck(after, a.dir()), "");
}

TEST(Metrics, ListenerServesOnlyMetrics) {
  int mport = freePort();
  Agent a(monitored(mport));
  ASSERT_TRUE(a.start()) << a.stderrText();
  EXPECT_EQ(scrape(mport, "GET", "/").status, 404);
  EXPECT_EQ(scrape(mport, "GET", "/v1/latest").status, 404);
  Response post = scrape(mport, "POST", "/metrics");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
  Response head = scrape(mport, "HEAD", "/metrics");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST(Metrics, FailedWriteIsCounted) {
  int mport = freePort();
  Agent::Options o = monitored(mport);
  o.fileSizeLimit = 100;  // smaller than any manifest file
  Agent a(o);
  ASSERT_TRUE(a.start()) << a.stderrText();
  // The write runs into the size limit, and the client gets a 400 instead of an acknowledgement.
  EXPECT_EQ(a.post("/v1/publish", kPublish).status, 400);
  std::string after = scrape(mport).body;
  EXPECT_EQ(sample(after, R"(manifest_agent_manifest_writes_total{result="error"})"), 1);
  // sample() also gives 0 for a missing series, so this and the next check hold whether the agent
  // exposes a zero or nothing.
  EXPECT_EQ(sample(after, R"(manifest_agent_manifest_writes_total{result="ok"})"), 0);
  EXPECT_EQ(sample(after, "manifest_agent_manifest_bytes"), 0);
}

// The history's families are there with HISTORY=1 only, counting what is kept and the
// rollbacks made.
TEST(Metrics, HistoryFamiliesOnlyWithTheHistory) {
  int mport = freePort();
  Agent a(monitored(mport, {{"HISTORY", "1"}, {"HISTORY_KEEP", "2"}}));
  ASSERT_TRUE(a.start()) << a.stderrText();
  // Three publishes and the rollback make four entries for the slot. HISTORY_KEEP=2 leaves two of
  // them, which is what the gauge must show.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(a.post("/v1/publish", kPublish).status, 200);
  ASSERT_EQ(a.post("/v1/rollback", R"({"product":"P","branch":"1.x","channel":"stable",)"
                                   R"("arch":"amd64","bit":"64","os":"linux","to":3})")
                .status,
            200);
  const std::string on = scrape(mport).body;
  EXPECT_EQ(sample(on, "manifest_agent_history_entries"), 2);  // kept of the slot's four
  EXPECT_EQ(sample(on, "manifest_agent_rollbacks_total"), 1);

  int offPort = freePort();
  Agent off(monitored(offPort));
  ASSERT_TRUE(off.start()) << off.stderrText();
  // Searching for the bare word also catches a HELP or TYPE line left behind without samples.
  EXPECT_EQ(scrape(offPort).body.find("history"), std::string::npos);
  EXPECT_EQ(scrape(offPort).body.find("rollbacks"), std::string::npos);

  if (!havePromtool()) GTEST_SKIP() << "promtool missing (scripts/install-deps test installs it)";
  EXPECT_EQ(promtoolCheck(on, a.dir()), "");
}

// The lines of the access log, once every path of `paths` has one (bounded wait).
std::vector<boost::json::object> accessLines(const Agent& a,
                                             const std::vector<std::string>& paths) {
  std::vector<boost::json::object> lines;
  // At most 100 rounds of 50 ms, about 5 s. Each round parses the whole output afresh, hence the
  // clear(). On timeout the lines found so far are returned without a failure, and the caller has
  // to notice what is missing.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lines.clear();
    std::istringstream in(a.stdoutText());
    for (std::string line; std::getline(in, line);) {
      boost::system::error_code ec;
      auto v = boost::json::parse(line, ec);
      EXPECT_FALSE(ec) << "not JSON: " << line;
      if (!ec && v.is_object()) lines.push_back(v.as_object());
    }
    size_t seen = 0;
    for (const auto& p : paths) {
      for (const auto& l : lines) {
        if (l.contains("path") && l.at("path") == p.c_str()) {
          // Each path counts once however many lines it has, so seen reaches paths.size() only
          // when every path has a line.
          ++seen;
          break;
        }
      }
    }
    if (seen == paths.size()) break;
  }
  return lines;
}

std::string text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  // A missing key and a value that is not a string both give "(missing)", so a comparison fails
  // with a readable message instead of an exception.
  return v && v->is_string() ? std::string(v->as_string()) : "(missing)";
}

// One JSON line per request, with the client's address and agent, and never the token or a
// body.
TEST(AccessLog, OneJsonLinePerRequestWithoutSecrets) {
  Agent::Options o;
  o.env = {{"ACCESS_LOG", "1"}, {"API_TOKEN", "secret-token-4711"}};
  Agent a(o);
  ASSERT_TRUE(a.start()) << a.stderrText();
  std::string body = kPublish;
  // The marker takes the place of the version, so any part of the body that leaked into the log
  // with it would be found below.
  body.replace(body.find("1.0.0"), 5, "body-marker");
  // The quotes in the agent's name check that the log escapes them: unescaped, the line would not
  // parse as JSON.
  a.post("/v1/publish", body,
         {"Authorization: Bearer secret-token-4711", "User-Agent: pipeline/2 \"x\""});
  a.get(kLatestPath, {"User-Agent: updater/1"});
  a.get(kLatestQuery);

  // Lines of requests on different connections may come in another order than the answers.
  auto lines = accessLines(a, {"/v1/publish", kLatestPath, "/v1/latest"});
  auto find = [&](const std::string& path) {
    for (const auto& l : lines)
      if (text(l, "path") == path) return l;
    ADD_FAILURE() << "no line for " << path << " in " << a.stdoutText();
    return boost::json::object{
        {"status", 0}, {"bytes", 0}, {"remote", ""}, {"time", ""}, {"duration_us", 0}};
  };
  const auto publish = find("/v1/publish");
  EXPECT_EQ(text(publish, "method"), "POST");
  EXPECT_EQ(publish.at("status").as_int64(), 200);
  EXPECT_EQ(text(publish, "user_agent"), "pipeline/2 \"x\"");
  const auto path = find(kLatestPath);
  EXPECT_EQ(path.at("status").as_int64(), 200);
  EXPECT_EQ(text(path, "user_agent"), "updater/1");
  EXPECT_GT(path.at("bytes").as_int64(), 100);
  const auto query = find("/v1/latest");
  // The log keeps path and query in separate fields, the query without its question mark.
  EXPECT_EQ(text(query, "query"), kLatestQuery.substr(kLatestQuery.find('?') + 1));
  std::string remote(query.at("remote").as_string());
  EXPECT_TRUE(remote.starts_with("127.0.0.1:")) << remote;
  std::string time(query.at("time").as_string());
  EXPECT_EQ(time.size(), 24u) << time;  // 2026-01-02T03:04:05.678Z
  EXPECT_EQ(time.back(), 'Z');
  EXPECT_GE(query.at("duration_us").as_int64(), 0);

  std::string all = a.stdoutText();
  // A prefix of the token is enough to search for, so a shortened token would be found too.
  EXPECT_EQ(all.find("secret-token"), std::string::npos);
  EXPECT_EQ(all.find("body-marker"), std::string::npos);
}

// With rollouts on, a gauge of the rollouts by state and a count of the answers they chose; the
// access log names the choice. Off, neither family is exposed.
TEST(Metrics, RolloutsAndTheAnswersTheyChose) {
  const int mport = freePort();
  Agent a(monitored(mport, {{"ROLLOUTS", "1"}, {"ACCESS_LOG", "1"}}));
  ASSERT_TRUE(a.start()) << a.stderrText();
  ASSERT_EQ(a.post("/v1/publish", kPublish).status, 200);
  std::string staged = kPublish;
  // Inserted before the last brace, which closes the outer object, so "rollout" becomes a sibling
  // of "release". At 0 percent the candidate is not handed out by share.
  staged.insert(staged.size() - 1, R"(,"rollout":{"percent":0})");
  ASSERT_EQ(a.post("/v1/publish", staged).status, 200);
  EXPECT_EQ(sample(scrape(mport).body, R"(manifest_agent_rollouts{state="active"})"), 1);
  // Asked while the rollout is active: the interactive request gets the candidate, the named
  // client the release. Both publishes carry version 1.0.0, so the choice shows in the metrics and
  // the log, not in the version.
  ASSERT_EQ(a.get(kLatestPath + "?interactive=1").status, 200);
  ASSERT_EQ(a.get(kLatestQuery + "&client=host-1").status, 200);
  ASSERT_EQ(a.get("/v1/manifest").status, 200);
  const std::string halt =
      R"({"product":"P","branch":"1.x","channel":"stable","arch":"amd64","bit":"64","os":"linux","halt":"x"})";
  ASSERT_EQ(a.post("/v1/rollout", halt).status, 200);

  const std::string after = scrape(mport).body;
  EXPECT_EQ(sample(after, R"(manifest_agent_rollouts{state="active"})"), 0);
  EXPECT_EQ(sample(after, R"(manifest_agent_rollouts{state="halted"})"), 1);
  EXPECT_EQ(sample(after, R"(manifest_agent_rollout_answers_total{variant="candidate"})"), 1);
  EXPECT_EQ(sample(after, R"(manifest_agent_rollout_answers_total{variant="release"})"), 1);
  auto lines = accessLines(a, {kLatestPath, "/v1/latest", "/v1/manifest"});
  std::map<std::string, std::string> variants;
  // An empty string stands for a line without the field. One with a value that is not a string
  // would give "(missing)" instead.
  for (const auto& l : lines)
    variants[text(l, "path")] = l.contains("variant") ? text(l, "variant") : "";
  EXPECT_EQ(variants[kLatestPath], "candidate");
  EXPECT_EQ(variants["/v1/latest"], "release");
  EXPECT_EQ(variants["/v1/manifest"], "");
  // A plain condition here, not GTEST_SKIP, because the check with rollouts off still has to run.
  if (havePromtool()) {
    EXPECT_EQ(promtoolCheck(after, a.dir()), "");
  }

  const int offPort = freePort();
  Agent plain(monitored(offPort));
  ASSERT_TRUE(plain.start());
  EXPECT_EQ(scrape(offPort).body.find("rollout"), std::string::npos);
}

TEST(Monitoring, OffByDefaultAndBadSettingsStopTheStart) {
  {
    Agent a;
    ASSERT_TRUE(a.start());
    a.get("/v1/manifest");
    // Stopped in order, the service has written all it would.
    ASSERT_EQ(::kill(a.pid(), SIGTERM), 0);
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(a.stdoutText(), "");
  }
  // A port that is taken.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one, and getsockname() then tells which. The
  // socket stays open until after the loop, keeping the port taken for the last case.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
  // log is a part of the expected message. For the taken port it stops before the number, which
  // differs from run to run.
  struct Case {
    std::string name, value, log;
  } cases[] = {
      {"ACCESS_LOG", "yes", "ACCESS_LOG: invalid value \"yes\" (want 0 or 1)"},
      {"ROLLOUTS", "2", "ROLLOUTS: invalid value \"2\" (want 0 or 1)"},
      {"METRICS_ADDR", "nonsense",
       "METRICS_ADDR: listen tcp nonsense: address nonsense: missing port in address"},
      {"METRICS_ADDR", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
       "METRICS_ADDR: listen tcp 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    Agent::Options o;
    o.env = {{c.name, c.value}};
    Agent a(o);
    EXPECT_FALSE(a.start()) << c.value;
    // start() returning false is not enough: the process must also have ended by itself with code
    // 1, and its message must name the setting.
    EXPECT_EQ(a.wait(), 1) << c.value;
    EXPECT_NE(a.stderrText().find(c.log), std::string::npos) << a.stderrText();
  }
  ::close(busy);
}

}  // namespace
}  // namespace itest
