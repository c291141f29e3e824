// The publish and latest commands of the real binary against the real service: exit
// statuses, a 256 MiB asset, retries, and TLS through nginx with certificates made here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "harness.h"
#include "process.h"
#include "scripted_server.h"
#include "tls_proxy.h"

namespace {

using support::Outcome;
using support::runProgram;
using support::TempDir;
using Env = std::map<std::string, std::string>;

std::string httpUrl(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// The command's arguments for the slot P/1.x/<channel>/amd64/64/linux, then extra.
std::vector<std::string> command(const std::string& name, const std::string& server,
                                 std::vector<std::string> extra,
                                 const std::string& channel = "stable") {
  // The argument vector starts with the program itself, then the command name and the six slot
  // flags. Extra flags go last, so a test adds options or actions without repeating the slot.
  std::vector<std::string> a{AGENT_BINARY, name,  "--server",  server,  "--product", "P",
                             "--branch",   "1.x", "--channel", channel, "--arch",    "amd64",
                             "--bit",      "64",  "--os",      "linux"};
  // A publish without a version in extra gets 1.0, so tests about something else need not name
  // one. With {"--version", "2.0"} in extra the flag is found and no second one is added.
  if (name == "publish" && std::ranges::find(extra, "--version") == extra.end())
    a.insert(a.end(), {"--version", "1.0"});
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// Counts occurrences, resuming one character after the start of the last match, so overlapping
// matches count too: "aa" is found twice in "aaa". The tests use it for lines of output and retry
// messages.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A command run and what it should end with.
struct Case {
  // Printed with a failed expectation, to tell the table's rows apart.
  std::string name;
  std::vector<std::string> argv;
  Env env;
  int status;
  std::string out, err;  // expected within standard output and error
};

// Runs the case's command and checks its exit status and what it wrote.
Outcome expectCase(const Case& c) {
  // The checks below are EXPECTs: one wrong row still reports its other mismatches, and the
  // outcome is returned for further checks. An ASSERT would not compile in a function that returns
  // a value.
  Outcome o = runProgram(c.argv, c.env);
  EXPECT_EQ(o.status, c.status) << c.name << "\n" << o.err;
  // Searching for an empty string succeeds at position 0, so a case with an empty out or err
  // leaves that stream unchecked; it does not demand that the stream be empty.
  EXPECT_NE(o.out.find(c.out), std::string::npos) << c.name << "\n" << o.out;
  EXPECT_NE(o.err.find(c.err), std::string::npos) << c.name << "\n" << o.err;
  return o;
}

// All rows run against one service, so a row can depend on those before it. Status 0 is success, 1
// a refusal by the service, 2 a usage error or unreadable file, and 3 a server that cannot be
// reached.
TEST(Cli, ExitStatuses) {
  itest::Agent agent({.env = {{"API_TOKEN", "secret"}}});
  ASSERT_TRUE(agent.start());
  TempDir dir;
  const std::string asset = dir / "a.txt";
  // These are 6 bytes with the newline, which is the size the published case expects between the
  // digest and the path.
  itest::writeFile(asset, "hello\n");
  const std::string server = httpUrl(agent.port());
  // The URL holds an = of its own, so the flag must be split at the first one. Split at the last,
  // the path would run on to "a.txt?x" and the file would not open.
  const std::string assetFlag = asset + "=https://example.com/a.txt?x=1";
  // The service is started with the same secret. Publishing needs it, while the latest cases pass
  // an empty environment and still succeed.
  const Env token{{"API_TOKEN", "secret"}};
  // Order matters: "latest" reads what "published" stored, and "value -h read back" reads the
  // build stored by the row just before it. "unreachable" passes --retries 0 so that the refused
  // connection is reported without waiting for further attempts.
  const Case cases[] = {
      {"published", command("publish", server, {"--asset", assetFlag, "--meta", "k=v"}), token, 0,
       "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03  6  " + asset +
           "\n{\"status\":\"ok\"}\n",
       ""},
      {"latest",
       command("latest", server, {}),
       {},
       0,
       "\"sha256\":\"5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03\"",
       ""},
      {"wrong token",
       command("publish", server, {"--asset", assetFlag}),
       {{"API_TOKEN", "x"}},
       1,
       "",
       "401 Unauthorized: unauthorized\n"},
      {"no token", command("publish", server, {"--asset", assetFlag}), {}, 1, "", "401"},
      {"refused slot", command("publish", server, {"--asset", assetFlag}, "Stable"), token, 1, "",
       "400 Bad Request: invalid channel: Stable\n"},
      {"not found", command("latest", server, {}, "beta"), {}, 1, "", "404 Not Found: not found"},
      {"unknown flag", command("publish", server, {"--asset", assetFlag, "--colour", "red"}), token,
       2, "", "unknown flag: --colour\nusage: manifest-agent publish"},
      {"missing value", command("publish", server, {"--asset", assetFlag, "--build"}), token, 2, "",
       "missing value for --build"},
      {"missing asset", command("publish", server, {}), token, 2, "", "missing --asset"},
      {"unreadable asset", command("publish", server, {"--asset", dir / "none=https://x/y"}), token,
       2, "", "none: no such file or directory"},
      {"bad instant", command("publish", server, {"--asset", assetFlag, "--released-at", "today"}),
       token, 2, "", "--released-at"},
      {"bad server", command("latest", "ftp://example.com", {}), {}, 2, "", "--server"},
      {"unreadable check file",
       command("latest", server, {"--check", dir / "none"}),
       {},
       2,
       "",
       "no such file or directory"},
      {"unreachable",
       command("latest", httpUrl(itest::freePort()), {"--retries", "0"}),
       {},
       3,
       "",
       "Connection refused"},
      {"help", command("publish", server, {"--asset", assetFlag, "--help"}), token, 0,
       "usage: manifest-agent publish", ""},
      // A flag's value that reads like a request for help is a value.
      {"value -h", command("publish", server, {"--asset", assetFlag, "--build", "-h"}), token, 0,
       "{\"status\":\"ok\"}", ""},
      {"value -h read back", command("latest", server, {}), {}, 0, "\"build\":\"-h\"", ""},
  };
  for (const Case& c : cases) {
    Outcome o = expectCase(c);
    // A failed command must not print the service's {"status":"ok"} on standard output, where a
    // calling script would take it for success.
    if (c.status != 0) {
      EXPECT_EQ(o.out.find("status"), std::string::npos) << c.name;
    }
  }
  // Here help is the command itself, without a server or a slot, and the usage goes to standard
  // output with status 0.
  Outcome help = runProgram({AGENT_BINARY, "help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: manifest-agent publish"), std::string::npos);
  // A mistyped command must not start a server.
  Outcome typo = runProgram({AGENT_BINARY, "pubish"});
  EXPECT_EQ(typo.status, 2);
  EXPECT_NE(typo.err.find("unknown command: pubish"), std::string::npos) << typo.err;
}

// A service with API_TOKEN and one variable set to 1, and a file to publish.
class CliChanges : public ::testing::Test {
 protected:
  // Call this first in a test: until it has run there is no service, and server is empty. The
  // variable names the feature to switch on, HISTORY or ROLLOUTS in the tests below.
  void start(const std::string& variable) {
    // The options depend on the test, so the agent is built here and not along with the fixture,
    // which is why it is held in an optional.
    agent_.emplace(itest::Agent::Options{.env = {{"API_TOKEN", "secret"}, {variable, "1"}}});
    ASSERT_TRUE(agent_->start());
    itest::writeFile(asset_, "hello\n");
    server = httpUrl(agent_->port());
  }
  // publish of version to the slot of command(), then more.
  std::vector<std::string> publish(const std::string& version, std::vector<std::string> more) {
    // Passing the version explicitly keeps command() from adding its default of 1.0.
    std::vector<std::string> extra{"--version", version, "--asset", asset_ + "=https://x/a"};
    extra.insert(extra.end(), more.begin(), more.end());
    return command("publish", server, extra);
  }

  // Known once start() has run, since it contains the port of the running agent.
  std::string server;
  const Env token{{"API_TOKEN", "secret"}};

 private:
  std::optional<itest::Agent> agent_;
  // Must stay above asset_: members are initialised in the order of declaration, and asset_ is
  // built from this directory's path.
  TempDir dir_;
  const std::string asset_ = dir_ / "a.txt";
};

// history prints who changed what; rollback puts an earlier release back, by seq or the one
// before; the usage and the service's refusals end as for the other commands.
TEST_F(CliChanges, HistoryAndRollback) {
  start("HISTORY");
  // These two changes become history entries 1 and 2, the seqs that the cases below page from and
  // roll back to.
  for (std::string version : {"1.0", "1.1"}) {
    Outcome o = runProgram(publish(version, {}), token);
    ASSERT_EQ(o.status, 0) << o.err;
  }
  Outcome table = runProgram({AGENT_BINARY, "history", "--server", server}, token);
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_TRUE(table.out.starts_with("SEQ  TIME ")) << table.out;
  // One header line and one line for each of the two publishes.
  EXPECT_EQ(count(table.out, "\n"), 3u) << table.out;
  EXPECT_NE(table.out.find("api-token  publish  P/1.x/stable/amd64/64/linux  1.0 -> 1.1\n"),
            std::string::npos)
      << table.out;
  // The slot's first release has nothing before it, which the table shows as a dash.
  EXPECT_NE(table.out.find("P/1.x/stable/amd64/64/linux  - -> 1.0\n"), std::string::npos);

  // Built by hand because history is asked here without the slot flags that command() would add.
  const std::vector<std::string> history{AGENT_BINARY, "history", "--server", server};
  // Both vectors are taken by value, so the base arguments stay unchanged for the next case.
  auto with = [](std::vector<std::string> a, std::vector<std::string> more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // The rows build on each other. A page of one entry shows seq 2, so older ones follow with
  // --before 2. The rollback to the previous release puts 1.0 back, then --to 2 restores 1.1, the
  // release after entry 2. Seq 99 is refused by the service with status 1, while a limit of 1001
  // or a seq of -1 is refused by the command with status 2.
  const Case cases[] = {
      {"one page", with(history, {"--product", "P", "--limit", "1"}), token, 0, "1.0 -> 1.1\n",
       "older entries: --before 2\n"},
      {"no token", history, {}, 1, "", "401 Unauthorized"},
      {"limit", with(history, {"--limit", "1001"}), token, 2, "", "--limit wants"},
      {"previous", command("rollback", server, {"--previous"}), token, 0, "{\"status\":\"ok\"}",
       ""},
      {"back to 1.0", command("latest", server, {}), {}, 0, "\"version\":\"1.0\"", ""},
      {"to seq 2", command("rollback", server, {"--to", "2"}), token, 0, "ok", ""},
      {"back to 1.1", command("latest", server, {}), {}, 0, "\"version\":\"1.1\"", ""},
      {"unknown seq", command("rollback", server, {"--to", "99"}), token, 1, "",
       "404 Not Found: no history entry 99"},
      {"both", command("rollback", server, {"--to", "1", "--previous"}), token, 2, "",
       "rollback wants one of --to SEQ and --previous"},
      {"seq", command("rollback", server, {"--to", "-1"}), token, 2, "", "--to wants a seq"},
  };
  for (const Case& c : cases) expectCase(c);
  // The two successful rollbacks must appear in the history as changes of their own, one in each
  // direction.
  Outcome after = runProgram(with(history, {"--action", "rollback"}), token);
  EXPECT_NE(after.out.find("rollback  P/1.x/stable/amd64/64/linux  1.0 -> 1.1\n"),
            std::string::npos)
      << after.out;
  EXPECT_NE(after.out.find("rollback  P/1.x/stable/amd64/64/linux  1.1 -> 1.0\n"),
            std::string::npos);
}

// publish stages, latest asks as a client or a person, rollout changes and shows the rollout;
// bad percentages and steps are usage errors before anything is sent.
TEST_F(CliChanges, RolloutCommands) {
  start("ROLLOUTS");
  const std::string slot = "P/1.x/stable/amd64/64/linux";
  // The rows walk one slot through two rollouts. At 0 percent client c1 gets 1.0 while
  // --interactive gets 2.0; at 100 percent c1 is inside whatever its share, but a request without
  // a client still gets 1.0. A halt returns c1 to 1.0, and promotion gives 2.0 to a request
  // without a client. The steps lie in 2999, so none falls due during the test and the rollout
  // shows 0%. The 129 characters of the last row are one over the limit.
  const Case cases[] = {
      {"release", publish("1.0", {}), token, 0, "ok", ""},
      {"staged at 0", publish("2.0", {"--rollout", "0"}), token, 0, "ok", ""},
      {"client outside", command("latest", server, {"--client", "c1"}), {}, 0, "\"1.0\"", ""},
      {"person", command("latest", server, {"--interactive"}), {}, 0, "\"2.0\"", ""},
      {"raise", command("rollout", server, {"--percent", "100"}), token, 0, "ok", ""},
      {"client inside", command("latest", server, {"--client", "c1"}), {}, 0, "\"2.0\"", ""},
      {"no client", command("latest", server, {}), {}, 0, "\"1.0\"", ""},
      {"shown",
       command("rollout", server, {"--show"}),
       {},
       0,
       slot + "  candidate 2.0  100%  active  id ",
       ""},
      {"halt without reason", command("rollout", server, {"--halt", " "}), token, 2, "",
       "--halt wants a reason"},
      {"halt", command("rollout", server, {"--halt", "crash on start"}), token, 0, "ok", ""},
      {"halted", command("latest", server, {"--client", "c1"}), {}, 0, "\"1.0\"", ""},
      {"shown halted", command("rollout", server, {"--show"}), {}, 0, "halted: crash on start", ""},
      {"resume", command("rollout", server, {"--resume"}), token, 0, "ok", ""},
      {"promote", command("rollout", server, {"--promote"}), token, 0, "ok", ""},
      {"promoted", command("latest", server, {}), {}, 0, "\"2.0\"", ""},
      {"none to show",
       command("rollout", server, {"--show"}),
       {},
       1,
       "",
       "no rollout for the slot asked for"},
      {"none to cancel", command("rollout", server, {"--cancel"}), token, 1, "", "404 Not Found"},
      {"steps",
       publish("3.0", {"--step", "2999-01-01T00:00:00Z=5", "--step", "2999-02-01T00:00:00Z=50.25"}),
       token, 0, "ok", ""},
      {"shown steps",
       command("rollout", server, {"--show"}),
       {},
       0,
       "candidate 3.0  0%  active  steps 2999-01-01T00:00:00Z=5 2999-02-01T00:00:00Z=50.25",
       ""},
      {"no token", command("rollout", server, {"--cancel"}), {}, 1, "", "401"},
      {"cancel", command("rollout", server, {"--cancel"}), token, 0, "ok", ""},
      {"cancelled", command("latest", server, {"--interactive"}), {}, 0, "\"2.0\"", ""},
      {"two actions", command("rollout", server, {"--resume", "--cancel"}), token, 2, "",
       "rollout wants exactly one of"},
      {"101", publish("4.0", {"--rollout", "101"}), token, 2, "", "--rollout wants a percentage"},
      {"falling",
       publish("4.0", {"--step", "2999-01-01T00:00:00Z=5", "--step", "2999-02-01T00:00:00Z=4"}),
       token, 2, "", "--step percentages must not decrease"},
      {"client id",
       command("latest", server, {"--client", std::string(129, 'c')}),
       {},
       2,
       "",
       "--client wants 1 to 128 printable ASCII characters"},
  };
  for (const Case& c : cases) expectCase(c);
}

TEST(Cli, LargeAssetMatchesSha256sumAndStat) {
  // No API_TOKEN is set for this service, so the publish below runs without a token.
  itest::Agent agent;
  ASSERT_TRUE(agent.start());
  TempDir dir;
  const std::string big = dir / "big.bin";
  {
    // The enclosing block closes the stream before the file is read; otherwise its last bytes
    // could still sit in the buffer and the digest would differ.
    std::ofstream out(big, std::ios::binary);
    // 131072 words of 8 bytes make 1048576 bytes, and 256 such chunks make the 268435456 bytes
    // checked below.
    std::vector<uint64_t> chunk(1 << 17);  // 1 MiB
    // The start value must not be zero: the shifts and XORs would then yield nothing but zeros.
    // Being fixed, it gives the same file on each run.
    uint64_t x = 0x9E3779B97F4A7C15u;
    for (int mib = 0; mib < 256; mib++) {
      // An xorshift generator: the comma operator runs the three steps in order, and the word
      // takes the value after the third. The state carries over between chunks, so their contents
      // differ and a block skipped or read twice would show in the digest.
      for (auto& w : chunk) w = (x ^= x << 13, x ^= x >> 7, x ^= x << 17);
      out.write(reinterpret_cast<const char*>(chunk.data()), 1 << 20);
    }
  }
  const std::string server = httpUrl(agent.port());
  Outcome published =
      runProgram(command("publish", server, {"--asset", big + "=https://x/big.bin"}));
  ASSERT_EQ(published.status, 0) << published.err;
  // The expected values come from separate programs, so an error in the command's own hashing or
  // size count cannot confirm itself.
  Outcome sum = runProgram({"sha256sum", big});
  Outcome size = runProgram({"stat", "-c", "%s", big});
  ASSERT_EQ(sum.status, 0);
  // Checked before the digest is used, so that a file cut short, for example by a full disk, ends
  // the test here.
  ASSERT_EQ(size.out, "268435456\n");
  // sha256sum prints the digest as 64 hex digits, then the file's name.
  const std::string digest = sum.out.substr(0, 64);
  EXPECT_EQ(published.out, digest + "  268435456  " + big + "\n{\"status\":\"ok\"}\n");

  // With --check the file is compared with the assets of the latest release; a match exits 0 and
  // still prints the release.
  Outcome checked = runProgram(command("latest", server, {"--check", big}));
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_NE(checked.out.find("\"sha256\":\"" + digest + "\",\"size_bytes\":268435456"),
            std::string::npos);
  // A readable file with other content is a mismatch, status 1, unlike the unreadable check file
  // in ExitStatuses, which is status 2.
  const std::string other = dir / "other.bin";
  itest::writeFile(other, "not the asset");
  Outcome mismatch = runProgram(command("latest", server, {"--check", other}));
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_NE(mismatch.err.find("matches no asset"), std::string::npos) << mismatch.err;
}

// A loopback port whose first `drop` connections are closed at once; later ones are relayed
// to upstream, one at a time.
class FlakyRelay {
 public:
  FlakyRelay(int upstream, int drop)
      : upstream_(upstream), drop_(drop), server_([this](int c, const std::stop_token& stop) {
          // The count already includes the connection being handled. With drop 2, the first two
          // see 1 and 2 and return at once, and the third sees 3 and is relayed.
          if (server_.accepted() > drop_) relay(c, stop);
        }) {}
  int port() const { return server_.port(); }
  // Counts dropped connections as well as relayed ones, so it equals the number of attempts a
  // client made.
  int connections() const { return server_.accepted(); }

 private:
  // Copies bytes both ways between the client c and a new connection to upstream until one side
  // ends or a stop is requested. It closes the upstream socket it opened, but leaves c to its
  // caller.
  void relay(int c, const std::stop_token& stop) {
    const int u = support::dial(upstream_);
    if (u < 0) return;
    pollfd fds[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
    char buf[65536];
    for (bool open = true; open && !stop.stop_requested();) {
      // The wait is limited to 50 ms so that a stop request is noticed even while neither side
      // sends anything.
      if (::poll(fds, 2, 50) < 0) break;
      for (int i = 0; i < 2 && open; i++) {
        // Hang-ups and errors go on to recv too, which then returns 0 or less and ends the loop.
        // Skipped here, they would make poll return at once again and again.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        // The other socket is at index 1 - i. A close, an error or a partial send on either side
        // ends the whole relay, as there is no buffer for unsent bytes. MSG_NOSIGNAL makes a send
        // to a closed peer return an error where SIGPIPE would kill the test.
        open = n > 0 && ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
      }
    }
    ::close(u);
  }

  const int upstream_, drop_;
  support::ScriptedServer server_;  // last: serves once the rest is made
};

TEST(Cli, RetriesConnectionFailuresButNotRefusals) {
  itest::Agent agent({.env = {{"API_TOKEN", "secret"}}});
  ASSERT_TRUE(agent.start());
  TempDir dir;
  itest::writeFile(dir / "a.txt", "a");
  const std::vector<std::string> asset{"--asset", dir / "a.txt=https://x/a"};
  {
    // Two attempts are cut off and the third gets through: two retry messages, three connections,
    // and success with the default number of retries.
    FlakyRelay relay(agent.port(), 2);
    Outcome o =
        runProgram(command("publish", httpUrl(relay.port()), asset), {{"API_TOKEN", "secret"}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(count(o.err, "; retrying in "), 2u) << o.err;
    EXPECT_EQ(relay.connections(), 3);
  }
  {
    // The relay drops far more connections than the command will make. With --retries 2 the first
    // attempt and two more give three connections, then status 3.
    FlakyRelay relay(agent.port(), 1000);
    Outcome o = runProgram(
        command("publish", httpUrl(relay.port()), {asset[0], asset[1], "--retries", "2"}),
        {{"API_TOKEN", "secret"}});
    EXPECT_EQ(o.status, 3) << o.err;
    EXPECT_EQ(relay.connections(), 3);
  }
  {
    // With nothing dropped, the service's 401 reaches the command. That is an answer and not a
    // connection failure, so there is one connection, no retry, and status 1.
    FlakyRelay relay(agent.port(), 0);
    Outcome o =
        runProgram(command("publish", httpUrl(relay.port()), asset), {{"API_TOKEN", "wrong"}});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(count(o.err, "retrying"), 0u) << o.err;
    EXPECT_EQ(relay.connections(), 1);
  }
}

TEST(Cli, TlsThroughNginx) {
  itest::Agent agent({.env = {{"API_TOKEN", "secret"}}});
  ASSERT_TRUE(agent.start());
  TempDir dir;
  // Two separate sets: the proxy serves the first, and the CA of the second stands for one that
  // did not sign the proxy's certificate.
  support::Certificates test, other;
  std::string error;
  ASSERT_TRUE(support::makeCertificates(dir.path(), "test", test, error)) << error;
  ASSERT_TRUE(support::makeCertificates(dir.path(), "other", other, error, false)) << error;
  support::TlsProxy proxy(agent.port(), test);
  ASSERT_TRUE(proxy.start()) << proxy.errorLog();
  itest::writeFile(dir / "a.txt", "a");
  const std::string asset = dir / "a.txt=https://x/a";
  const Env token{{"API_TOKEN", "secret"}};

  // A host name and an IP address are matched against different kinds of entry in a certificate,
  // so both forms are tried.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    const std::string server = "https://" + host + ":" + std::to_string(proxy.port());
    Outcome o =
        runProgram(command("publish", server, {"--asset", asset, "--cacert", test.caFile}), token);
    EXPECT_EQ(o.status, 0) << host << "\n" << o.err;
    EXPECT_NE(o.out.find("{\"status\":\"ok\"}"), std::string::npos) << o.out;
  }
  const std::string server = "https://localhost:" + std::to_string(proxy.port());
  // Without --cacert the system's store decides; SSL_CERT_FILE points OpenSSL's default
  // store at the test CA.
  Outcome system = runProgram(command("latest", server, {}), {{"SSL_CERT_FILE", test.caFile}});
  EXPECT_EQ(system.status, 0) << system.err;
  EXPECT_NE(system.out.find("\"version\":\"1.0\""), std::string::npos);

  // The same request without SSL_CERT_FILE: the default store does not hold the test CA, so the
  // handshake fails and the command ends with status 3.
  Outcome untrusted = runProgram(command("latest", server, {}));
  EXPECT_EQ(untrusted.status, 3);
  EXPECT_NE(untrusted.err.find("is not trusted"), std::string::npos) << untrusted.err;
  Outcome wrongCa =
      runProgram(command("publish", server, {"--asset", asset, "--cacert", other.caFile}), token);
  EXPECT_EQ(wrongCa.status, 3);
  EXPECT_NE(wrongCa.err.find("is not trusted: unable to get local issuer certificate"),
            std::string::npos)
      << wrongCa.err;
  EXPECT_EQ(count(wrongCa.err, "retrying"), 0u) << "a certificate failure is final";

  // The connection goes through without a CA, but the command must say on standard error that it
  // skipped verification.
  Outcome insecure = runProgram(command("latest", server, {"--insecure"}));
  EXPECT_EQ(insecure.status, 0) << insecure.err;
  EXPECT_NE(insecure.err.find("--insecure: the server's certificate is not verified"),
            std::string::npos);

  // nginx answers 502 while its upstream is down: a 5xx is retried, then exit 3.
  support::TlsProxy dead(itest::freePort(), test);
  ASSERT_TRUE(dead.start()) << dead.errorLog();
  Outcome failing = runProgram(command("latest", "https://localhost:" + std::to_string(dead.port()),
                                       {"--cacert", test.caFile, "--retries", "1"}));
  EXPECT_EQ(failing.status, 3);
  // One attempt and the single retry allowed by --retries 1 each report the 502.
  EXPECT_EQ(count(failing.err, "server error 502"), 2u) << failing.err;
}

}  // namespace
