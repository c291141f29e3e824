// Scoped tokens against the real binary: every write endpoint with each kind of token, the
// refusal counts, the access log's actor, reloading on SIGHUP, fatal files at start-up, and
// no secret or digest anywhere in what the service says.
#include <gtest/gtest.h>
#include <signal.h>

#include "eventually.h"
#include "harness.h"
#include "tokens_file.h"

namespace itest {
namespace {

using support::hexDigest;
using support::tokenEntry;
using support::tokensFile;

// Each secret is a long, distinctive text, so finding it in a log or an answer means a leak and
// not a chance match.
const std::string kAll = "secret-of-all-0123456789";
const std::string kBeta = "secret-of-beta-0123456789";
const std::string kOld = "secret-of-old-0123456789";
const std::string kApi = "secret-of-api-0123456789";

// All rights; one product's beta and nightly channels, publishing only; catalogue only,
// expired.
const std::string kThreeTokens = tokensFile(
    {tokenEntry("all", kAll),
     tokenEntry("lumen-beta", kBeta,
                R"(,"products":["lumen"],"channels":["beta","nightly"],)"
                R"("actions":["publish"])"),
     tokenEntry("cat-old", kOld, R"(,"actions":["catalogue"],"expires":"2020-01-01T00:00:00Z")")});

// An empty product leaves the member out altogether, so the product must come from the query or
// from APP_PRODUCT. The tests use this to check that a token's scope is applied to the product so
// chosen.
std::string publishBody(std::string_view product, std::string_view channel) {
  std::string p = product.empty() ? "" : R"("product":")" + std::string(product) + "\",";
  return "{" + p + R"("branch":"1.x","channel":")" + std::string(channel) +
         R"(","arch":"amd64","bit":"64","os":"linux",)"
         R"("release":{"version":"1.0.0","released_at":"2025-10-15T12:00:00Z",)"
         R"("assets":[{"url":"https://x/a.zip","sha256":"abc","size_bytes":12}]}})";
}

// Polls until pred holds, for at most 20 s (a sanitized build on a busy machine is slow).
template <class F>
bool eventually(F pred) {
  return support::eventually(pred, 20000);
}

std::vector<std::string> bearer(const std::string& secret) {
  return {"Authorization: Bearer " + secret};
}

// Gives each test its own agent, which reads its tokens from a file the test can rewrite. Requests
// sent through post() leave their answers in answers_, and said() joins these with the agent's
// logs for the leak checks.
class Tokens : public ::testing::Test {
 protected:
  void SetUp() override {
    metricsPort_ = freePort();
    Agent::Options o;
    // API_TOKEN is set beside the file, so both sources of tokens are in force at once.
    // APP_PRODUCT makes lumen the product of a publish that names none.
    o.env = {{"TOKENS_FILE", path_},
             {"API_TOKEN", kApi},
             {"APP_PRODUCT", "lumen"},
             {"ACCESS_LOG", "1"},
             {"METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort_)}};
    // The file must be in place before start(), because an agent whose TOKENS_FILE cannot be
    // opened exits at start-up.
    writeFile(path_, kThreeTokens);
    agent_ = std::make_unique<Agent>(o);
    ASSERT_TRUE(agent_->start()) << agent_->stderrText();
  }
  // A reload beside the serving threads must not race them.
  void TearDown() override {
    if (agent_) {
      EXPECT_EQ(agent_->sanitizerReport(), "");
    }
  }

  // Everything the service said: its logs, and each answer given here.
  std::string said() const { return agent_->stderrText() + agent_->stdoutText() + answers_; }

  // Use this rather than agent_->post() in these tests: an answer that does not pass through here
  // is missing from answers_, and the leak checks would not see it. Headers are kept as well as
  // the body, since a secret could be echoed in either.
  Response post(const std::string& target, const std::string& body,
                const std::vector<std::string>& headers) {
    Response r = agent_->post(target, body, headers);
    answers_ += r.body;
    for (const auto& [name, value] : r.headers) answers_ += name + ": " + value + "\n";
    return r;
  }

  // The order of these members matters. path_ is built from dir_, and agent_ is declared after
  // both, so it is destroyed before the folder that holds its tokens file.
  support::TempDir dir_{"tokens-test"};
  std::string path_ = dir_ / "tokens.json";
  int metricsPort_ = 0;
  std::unique_ptr<Agent> agent_;
  std::string answers_;
};

TEST_F(Tokens, EveryWriteEndpointWithEachToken) {
  struct Write {
    std::string target, body;
  };
  // The position in this list is the index into each case's want, so a write added here needs an
  // answer in every case, and the sevens below and the metric totals change with it. The last
  // entry names no product, which the refusal message shows as *.
  const Write writes[] = {
      {"/v1/publish", publishBody("lumen", "beta")},
      {"/v1/publish", publishBody("", "nightly")},  // the default product, lumen
      {"/v1/publish", publishBody("lumen", "stable")},
      {"/v1/publish?product=other", publishBody("", "beta")},
      {"/v1/products", R"({"product":"lumen"})"},
      {"/v1/config?product=lumen", R"({"default_channel":"beta"})"},
      {"/v1/config", R"({"Vendor":"V2"})"},
  };
  const std::string ok = R"({"status":"ok"})";
  struct Case {
    std::string who;
    std::vector<std::string> headers;
    // An answer per write: "" for 200, else the status and message.
    std::vector<std::string> want;
  } cases[] = {
      {"none", {}, std::vector<std::string>(7, "401 unauthorized")},
      {"unknown", bearer("not-a-token"), std::vector<std::string>(7, "401 unauthorized")},
      {"prefix only", {"Authorization: Bearer"}, std::vector<std::string>(7, "401 unauthorized")},
      {"expired", bearer(kOld), std::vector<std::string>(7, "401 token cat-old expired")},
      {"beta",
       bearer(kBeta),
       {"", "", "403 token lumen-beta may not publish lumen/stable",
        "403 token lumen-beta may not publish other/beta",
        "403 token lumen-beta may not catalogue lumen", "403 token lumen-beta may not config lumen",
        "403 token lumen-beta may not config *"}},
      {"all", bearer(kAll), std::vector<std::string>(7, "")},
      {"api-token", bearer(kApi), std::vector<std::string>(7, "")},
  };
  // The order of the cases matters. The beta case must come before all and api-token, because
  // those two may publish to "other" and would create the product whose absence is checked below.
  for (const Case& c : cases) {
    for (size_t i = 0; i < std::size(writes); i++) {
      Response r = post(writes[i].target, writes[i].body, c.headers);
      // Folds an answer into one string to compare: a 200 with the expected body becomes "", and a
      // 401 whose body is "unauthorized" and a newline becomes "401 unauthorized". A 200 with
      // another body yields that body, so it cannot pass as a success.
      const std::string got =
          r.status == 200 ? (r.body == ok ? "" : r.body)
                          : std::to_string(r.status) + " " + r.body.substr(0, r.body.size() - 1);
      EXPECT_EQ(got, c.want[i]) << c.who << " on " << writes[i].target;
    }
    if (c.who == "beta") {  // no refusal changed anything: "other" does not exist yet
      Response products = agent_->get("/v1/products");
      EXPECT_EQ(products.body.find("other"), std::string::npos) << products.body;
    }
  }

  Connection m(metricsPort_);
  m.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  auto metrics = m.read(false);
  ASSERT_TRUE(metrics);
  // The totals follow from the table. The cases without a token and with the bare prefix make 7 +
  // 7 = 14 missing, the unknown and the expired token make 7 each, and beta is refused 5 of its 7
  // writes for scope.
  for (std::string_view line : {"manifest_agent_auth_refusals_total{reason=\"missing\"} 14",
                                "manifest_agent_auth_refusals_total{reason=\"unknown\"} 7",
                                "manifest_agent_auth_refusals_total{reason=\"expired\"} 7",
                                "manifest_agent_auth_refusals_total{reason=\"scope\"} 5"})
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line << "\n" << metrics->body;
  EXPECT_EQ(metrics->body.find("lumen-beta"), std::string::npos) << "a token id became a label";

  // The access log names who asked for each write it let through, and only for writes.
  ASSERT_TRUE(eventually(
      [&] { return agent_->stdoutText().find("\"actor\":\"api-token\"") != std::string::npos; }));
  const std::string log = agent_->stdoutText();
  // This is the beta token's refused config write. Path and query are separate members, so the
  // query does not show up as part of the path.
  EXPECT_NE(log.find(R"("path":"/v1/config","query":"product=lumen","status":403)"),
            std::string::npos);
  for (std::string_view actor : {"\"actor\":\"lumen-beta\"", "\"actor\":\"all\""})
    EXPECT_NE(log.find(actor), std::string::npos) << actor;
  // The line comes from the product listing fetched in the beta case. The text is cut at the next
  // newline, since the actors of later lines would otherwise be found too.
  const size_t read = log.find(R"("method":"GET","path":"/v1/products")");
  ASSERT_NE(read, std::string::npos) << log;
  EXPECT_EQ(log.substr(read, log.find('\n', read) - read).find("actor"), std::string::npos);
  for (const std::string& s : {kAll, kBeta, kOld, kApi}) {
    EXPECT_EQ(said().find(s), std::string::npos) << "a secret was said";
    EXPECT_EQ(said().find(hexDigest(s)), std::string::npos) << "a digest was said";
  }
}

// A token made by `token new` works once the file holding it is read again on SIGHUP; a bad
// file then keeps the tokens in force; removing a token and SIGHUP ends it.
TEST_F(Tokens, RotationOnHangup) {
  // The command splits its result: the secret is the first line of standard output, and the entry
  // for the tokens file, which carries the digest alone, is the first line of standard error.
  support::Outcome made = support::runProgram(
      {AGENT_BINARY, "token", "new", "rotated", "--products", "lumen", "--actions", "publish"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string secret = made.out.substr(0, made.out.find('\n'));
  const std::string object = made.err.substr(0, made.err.find('\n'));
  ASSERT_EQ(secret.size(), 43u) << made.out;
  EXPECT_EQ(object.find(secret), std::string::npos) << "the entry holds the secret";
  EXPECT_NE(object.find(hexDigest(secret)), std::string::npos) << object;

  const std::string body = publishBody("lumen", "stable");
  // The token is refused while the file does not hold it, so the 200 further down can only come
  // from the reload.
  EXPECT_EQ(post("/v1/publish", body, bearer(secret)).status, 401);
  // Add the new token beside the old ones.
  writeFile(path_, tokensFile({tokenEntry("all", kAll), object}));
  ASSERT_EQ(::kill(agent_->pid(), SIGHUP), 0);
  // The signal returns before the agent has read the file, so the publish is repeated until the
  // new token is accepted.
  ASSERT_TRUE(eventually([&] { return post("/v1/publish", body, bearer(secret)).status == 200; }))
      << agent_->stderrText();
  // The file now holds "all" and the new entry, and the two other tokens are gone. The count of 2
  // leaves out API_TOKEN, which does not come from the file.
  EXPECT_NE(agent_->stderrText().find("TOKENS_FILE: reloaded, 2 tokens"), std::string::npos)
      << agent_->stderrText();

  // A bad file: the tokens stay as they were, and the log says why without quoting it.
  const std::string bad = tokensFile({tokenEntry("all", kAll), tokenEntry("all", secret)});
  writeFile(path_, bad);
  ASSERT_EQ(::kill(agent_->pid(), SIGHUP), 0);
  ASSERT_TRUE(eventually([&] {
    return agent_->stderrText().find("TOKENS_FILE: not reloaded, the previous tokens stay: " +
                                     path_ + ": token \"all\": duplicate id") != std::string::npos;
  })) << agent_->stderrText();
  // In the refused file this secret stands under the id "all", so its working here must come from
  // the tokens loaded before.
  EXPECT_EQ(post("/v1/publish", body, bearer(secret)).status, 200);

  // Remove the old token.
  writeFile(path_, tokensFile({object}));
  ASSERT_EQ(::kill(agent_->pid(), SIGHUP), 0);
  // The wait is on the removed token. The rotated one is accepted both before and after this
  // reload, so polling it would not show that the reload had happened.
  ASSERT_TRUE(eventually([&] { return post("/v1/publish", body, bearer(kAll)).status == 401; }));
  EXPECT_EQ(post("/v1/publish", body, bearer(secret)).status, 200);
  // The answer is 403 and not 401: the token is known, but it was made for publishing only.
  EXPECT_EQ(post("/v1/config", R"({"Vendor":"V2"})", bearer(secret)).status, 403);
  EXPECT_EQ(post("/v1/publish", body, bearer(kApi)).status, 200);  // API_TOKEN stays

  for (const std::string& s : {kAll, secret}) {
    EXPECT_EQ(said().find(s), std::string::npos) << "a secret was said";
    EXPECT_EQ(said().find(hexDigest(s)), std::string::npos) << "a digest was said";
  }
}

// The publish command's token: from --token-file (before API_TOKEN) or API_TOKEN, and never
// sent over plain http to another machine.
TEST_F(Tokens, PublishCommandToken) {
  const std::string asset = dir_ / "a.txt";
  writeFile(asset, "hello\n");
  // The token is followed by a newline that must not become part of it, and the other file has
  // nothing but a newline, so its first line is empty.
  writeFile(dir_ / "beta.token", kBeta + "\n");
  writeFile(dir_ / "empty.token", "\n");
  // Builds a complete command line for one small release. Only the server, the channel and the
  // token options vary, so the outcome of a case depends on those and on its environment.
  auto publish = [&](const std::string& server, const std::string& channel,
                     std::vector<std::string> extra) {
    std::vector<std::string> a{AGENT_BINARY, "publish", "--server",  server,
                               "--product",  "lumen",   "--branch",  "1.x",
                               "--arch",     "amd64",   "--bit",     "64",
                               "--os",       "linux",   "--version", "1.0",
                               "--channel",  channel,   "--asset",   asset + "=https://x/a"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const std::string local = "http://127.0.0.1:" + std::to_string(agent_->port());
  const std::vector<std::string> file{"--token-file", dir_ / "beta.token"};
  // In this table the exit status is 0 for a publish that went through, 1 for a refusal by the
  // server and 2 when the command itself declines to send. The case with API_TOKEN set to "wrong"
  // proves the precedence: were the variable used, the server would answer 401.
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    int status;
    // Matched as a part of standard error. An empty string matches anything, so for the successful
    // cases the status is what counts.
    std::string err;
  } cases[] = {
      {"token file", publish(local, "beta", file), {}, 0, ""},
      {"environment", publish(local, "beta", {}), {{"API_TOKEN", kBeta}}, 0, ""},
      {"file before environment", publish(local, "beta", file), {{"API_TOKEN", "wrong"}}, 0, ""},
      {"out of scope",
       publish(local, "stable", file),
       {},
       1,
       "403 Forbidden: token lumen-beta may not publish lumen/stable\n"},
      {"no token", publish(local, "beta", {}), {}, 1, "401 Unauthorized: unauthorized\n"},
      {"missing file",
       publish(local, "beta", {"--token-file", dir_ / "none"}),
       {},
       2,
       "--token-file: open " + (dir_ / "none") + ": no such file or directory"},
      {"empty file",
       publish(local, "beta", {"--token-file", dir_ / "empty.token"}),
       {},
       2,
       "holds no token on its first line"},
      // Refused before any connection is tried.
      {"plain http elsewhere",
       publish("http://192.0.2.1:9", "beta", file),
       {},
       2,
       "refusing to send the token over plain http to 192.0.2.1 (use https, or "
       "--allow-insecure-token)"},
      {"plain http elsewhere, environment",
       publish("http://example.com", "beta", {}),
       {{"API_TOKEN", kBeta}},
       2,
       "refusing to send the token over plain http to example.com"},
  };
  for (const Case& c : cases) {
    support::Outcome o = support::runProgram(c.argv, c.env);
    EXPECT_EQ(o.status, c.status) << c.name << "\n" << o.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << c.name << "\n" << o.err;
    // Both streams are searched in every case, successes included, since a secret could slip into
    // a progress line as well as into an error.
    EXPECT_EQ((o.out + o.err).find(kBeta), std::string::npos) << c.name;
  }
}

// A refused entry prints no secret: nothing on standard output, the reason on standard error.
TEST(TokenNew, RefusesBadEntriesWithoutASecret) {
  // The arguments follow "token" on the command line, so the last two cases cover a missing id and
  // an unknown subcommand, which share one usage message.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"new", "a b"}, "token: id must be 1 to 64 of A-Z a-z 0-9 . _ -"},
      {{"new", "x", "--actions", "publish,deploy"}, "token \"x\": actions: unknown action"},
      {{"new", "x", "--channels", "beta,"}, "token \"x\": channels must hold names"},
      {{"new", "x", "--expires", "2030-01-01"}, "token \"x\": expires must be an RFC 3339 instant"},
      {{"new"}, "token wants: new ID"},
      {{"old", "x"}, "token wants: new ID"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{AGENT_BINARY, "token"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    support::Outcome o = support::runProgram(argv);
    EXPECT_EQ(o.status, 2) << c.err;
    EXPECT_EQ(o.out, "") << c.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
  }
}

TEST(TokensFile, FatalAtStartNamingTheVariableAndTheToken) {
  support::TempDir dir("tokens-fatal");
  const std::string path = dir / "tokens.json";
  // Cut to 63 digits, this is one short of a valid sha256, which gives a malformed entry that
  // still holds nearly all of a real digest.
  const std::string digest = hexDigest("s");
  // An empty text means that no file is written, and an empty env leaves API_TOKEN unset. In the
  // last case the file is fine by itself, and its id clashes with the one API_TOKEN takes.
  struct Case {
    std::string text, env, log;
  } cases[] = {
      {"", "", "TOKENS_FILE: open " + path + ": no such file or directory"},
      {"{\"tokens\":[" + tokenEntry("a", "s") + ",", "", "TOKENS_FILE: " + path + ": not JSON"},
      {tokensFile({tokenEntry("a", "s"), tokenEntry("a", "t")}), "",
       "TOKENS_FILE: " + path + ": token \"a\": duplicate id"},
      {tokensFile({R"({"id":"b","sha256":")" + digest.substr(0, 63) + "\"}"}), "",
       "TOKENS_FILE: " + path + ": token \"b\": sha256 must be 64 lower-case hex digits"},
      {tokensFile({tokenEntry("c", "s", R"(,"secret":"s")")}), "",
       "TOKENS_FILE: " + path + ": token \"c\": unknown member \"secret\""},
      {tokensFile({tokenEntry("api-token", "s")}), "x",
       "TOKENS_FILE: " + path + ": token \"api-token\" (API_TOKEN): duplicate id"},
  };
  for (const Case& c : cases) {
    // The cases share one path and a written file stays there, so the case for a missing file has
    // to be the first.
    if (!c.text.empty()) writeFile(path, c.text);
    Agent::Options o;
    o.env = {{"TOKENS_FILE", path}};
    if (!c.env.empty()) o.env["API_TOKEN"] = c.env;
    Agent a(o);
    EXPECT_FALSE(a.start()) << c.log;
    EXPECT_EQ(a.wait(), 1) << c.log;
    EXPECT_NE(a.stderrText().find(c.log), std::string::npos) << a.stderrText();
    // Searching for the first 63 digits finds the cut digest and the full one alike, so one check
    // covers the malformed entry and the valid ones.
    EXPECT_EQ(a.stderrText().find(digest.substr(0, 63)), std::string::npos) << a.stderrText();
  }
}

}  // namespace
}  // namespace itest
