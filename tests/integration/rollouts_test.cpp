// Staged rollouts against the real binary: the routes, the cohort of the look-ups, and what the
// files hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "codec/base64.h"
#include "digest/sha256.h"
#include "etcd_cluster.h"
#include "eventually.h"
#include "harness.h"
#include "json/instant.h"
#include "json/reader.h"
#include "store/rollout.h"
#include "tokens_file.h"

namespace itest {
namespace {

// The members of one slot as JSON without the outer braces, so that a body can put its own members
// after them. kQuery and the path /v1/latest/P/1.x/stable/amd64/64/linux used below name the same
// slot; if one changes, the others must follow or the look-ups miss what was published.
constexpr std::string_view kSlot =
    R"("product":"P","branch":"1.x","channel":"stable","arch":"amd64","bit":"64","os":"linux")";
// Ends without a separator, so tests append further parameters as "&name=value".
constexpr std::string_view kQuery =
    "/v1/latest?product=P&branch=1.x&channel=stable&arch=amd64&bit=64&os=linux";

// The version also goes into the asset's URL, while the date is fixed. Two publishes of one
// version therefore carry the same bytes, even on two servers, which the byte comparisons of
// answers below depend on.
std::string release(const std::string& version) {
  return R"({"version":")" + version +
         R"(","released_at":"2025-10-15T12:00:00Z","assets":[{"url":"https://x/)" + version +
         R"(.zip","sha256":"abc"}]})";
}

// The rollout is raw JSON and goes in unchecked, so a test can also pass a malformed one. Empty
// leaves the member out, which makes it a plain publish.
std::string publishBody(const std::string& version, const std::string& rollout = "") {
  std::string b = "{" + std::string(kSlot) + R"(,"release":)" + release(version);
  if (!rollout.empty()) b += R"(,"rollout":)" + rollout;
  return b + "}";
}

// The action is one or more raw JSON members without braces. For example "percent":5,"cancel":true
// gives a body with two actions at once.
std::string actionBody(const std::string& action) {
  return "{" + std::string(kSlot) + "," + action + "}";
}

// A base set of options: tests that need more add to its env with operator[], which keeps these
// two entries.
Agent::Options withRollouts() {
  Agent::Options o;
  o.env = {{"ROLLOUTS", "1"}, {"APP_PRODUCT", "P"}};
  return o;
}

// The version a look-up answers, "" for a 404.
std::string versionIn(const Response& r) {
  const auto at = r.body.find(R"("version":")");
  // Any status but 200 gives "", and so does a 200 without a version. A test for which the exact
  // status matters has to check it itself.
  if (r.status != 200 || at == std::string::npos) return "";
  // 11 is the length of "version":" with its three quotes and the colon, so from is the first
  // character of the value and the next quote ends it.
  const auto from = at + 11;
  return r.body.substr(from, r.body.find('"', from) - from);
}

// A member of the first rollout GET /v1/rollouts lists, as its JSON text ("" when none).
std::string firstRollout(Agent& a, std::string_view member) {
  // EXPECT rather than ASSERT in this helper, because a fatal gtest assertion can only be used in
  // a function returning void.
  auto r = a.get("/v1/rollouts");
  EXPECT_EQ(r.status, 200);
  auto doc = json::parse(r.body);
  if (!doc) return "";
  // Goes down three levels: the members of the root object, the elements of the rollouts array,
  // the members of each rollout. Strings come back without their quotes, so an id has 32
  // characters, and numbers as they are written, such as 25.5. The first match wins, which is
  // unambiguous as long as a test keeps to its one slot.
  for (auto m : doc->root().members())
    for (auto e : m.value.elements())
      for (auto f : e.members())
        if (f.key == member) return std::string(f.value.text());
  return "";
}

// The versions that clients get, looked up over one kept-alive connection in pipelined batches.
std::vector<std::string> versionsFor(int port, const std::vector<std::string>& clients,
                                     std::string_view extra = "") {
  // HTTP/1.1 answers pipelined requests in their order, so the entry at index i belongs to
  // clients[i]. A failed read ends the list early, hence a caller that goes by index should
  // compare the sizes first. Client names and extra go into the URL as they are and must need no
  // escaping.
  std::vector<std::string> out;
  Connection c(port);
  EXPECT_TRUE(c.ok());
  // A whole batch is sent before its first answer is read, so the batch size bounds what can pile
  // up unread on the connection.
  constexpr size_t kBatch = 100;
  for (size_t at = 0; at < clients.size(); at += kBatch) {
    std::string batch;
    // The last batch may be shorter: 250 clients go out as 100, 100 and 50.
    const size_t end = std::min(clients.size(), at + kBatch);
    for (size_t i = at; i < end; ++i)
      batch += "GET " + std::string(kQuery) + "&client=" + clients[i] + std::string(extra) +
               " HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_TRUE(c.send(batch));
    for (size_t i = at; i < end; ++i) {
      auto r = c.read();
      if (!r) {
        ADD_FAILURE() << "no answer for " << clients[i];
        return out;
      }
      out.push_back(versionIn(*r));
    }
  }
  return out;
}

TEST(Rollouts, OffEveryRouteAnswersAsWithoutThem) {
  Agent a;
  ASSERT_TRUE(a.start());
  EXPECT_EQ(a.get("/v1/rollouts").status, 303);
  EXPECT_EQ(a.post("/v1/rollout", actionBody(R"("cancel":true)")).status, 303);
  // With rollouts off the member is refused, not ignored. Were it dropped, a publish meant for 10
  // % of the clients would reach all of them.
  auto staged = a.post("/v1/publish", publishBody("2", R"({"percent":10})"));
  EXPECT_EQ(staged.status, 400);
  EXPECT_EQ(staged.body, "invalid json: json: unknown field \"rollout\"\n");
  ASSERT_EQ(a.post("/v1/publish", publishBody("1")).status, 200);
  // The client parameter is a parameter like any unknown one.
  EXPECT_EQ(versionIn(a.get(std::string(kQuery) + "&client=")), "1");
  // Checked after a publish that succeeded, so an ordinary write does not create the file either.
  EXPECT_FALSE(std::filesystem::exists(a.manifestPath() + ".rollouts.json"));
}

TEST(Rollouts, TheCohortIsTheRulesAndStaysWhileThePercentageRises) {
  Agent a(withRollouts());
  ASSERT_TRUE(a.start());
  ASSERT_EQ(a.post("/v1/publish", publishBody("1")).status, 200);
  ASSERT_EQ(a.post("/v1/publish", publishBody("2", R"({"percent":10})")).status, 200);
  // The id is random; for a count that does not vary from run to run the test puts one of
  // its own in the rollouts file (975 of these clients fall under 10 % with it, by Python's
  // hashlib), which a restart reads back.
  const std::string drawn = firstRollout(a, "id");
  ASSERT_EQ(drawn.size(), 32u);
  const std::string id = "0123456789abcdef0123456789abcdef";
  // The server must be down while its file is edited, and the start below then reads the new id.
  // The kill also shows that the rollout was on disk once the publish was answered: without the id
  // in the file, find returns npos and replace throws.
  a.kill9();
  const std::string file = a.manifestPath() + ".rollouts.json";
  std::string text = readFile(file);
  text.replace(text.find(drawn), drawn.size(), id);
  writeFile(file, text);
  ASSERT_TRUE(a.start());
  // Makes sure the edited id is in use; with any other id the fixed count below would not hold.
  ASSERT_EQ(firstRollout(a, "id"), id);

  std::vector<std::string> clients;
  for (int i = 0; i < 10000; ++i) clients.push_back("host-" + std::to_string(i));
  auto got = versionsFor(a.port(), clients);
  // Fatal, because the loop below indexes got by the positions of clients.
  ASSERT_EQ(got.size(), clients.size());
  std::set<std::string> cohort;
  for (size_t i = 0; i < clients.size(); ++i) {
    // 10 % is a bound of 1000, so a bucket is a hundredth of a percent. Both the bucket and the
    // bound are whole numbers, and a client is in the cohort when its bucket lies below the bound.
    const bool rule = store::bucketOf(clients[i], id) < 1000;
    EXPECT_EQ(got[i], rule ? "2" : "1") << clients[i];
    if (got[i] == "2") cohort.insert(clients[i]);
  }
  // The loop above takes its expectation from bucketOf itself; this count, worked out separately,
  // is what notices a change in that function. 975 of 10000 is 9.75 %.
  EXPECT_EQ(cohort.size(), 975u);                  // within 9.5 to 10.5 %
  EXPECT_EQ(versionsFor(a.port(), clients), got);  // the same again

  // Rising to 50 %: every client of the cohort keeps the candidate.
  for (std::string_view p : {"25.5", "50"}) {
    // The id stays the same and only the bound moves, to 2550 and then to 5000. A client with
    // bucket 900 is below 1000 and so below both of them, which is why nobody drops out.
    ASSERT_EQ(a.post("/v1/rollout", actionBody(R"("percent":)" + std::string(p))).status, 200);
    auto now = versionsFor(a.port(), clients);
    size_t candidates = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (cohort.contains(clients[i])) {
        EXPECT_EQ(now[i], "2") << clients[i];
      }
      candidates += now[i] == "2";
    }
    // The check on the cohort alone would also pass if the new percentage had no effect; this one
    // shows that clients were added.
    EXPECT_GT(candidates, cohort.size());
  }
  EXPECT_EQ(firstRollout(a, "percent"), "50");

  // A halt sends every client back at once, a person's check too; a resume undoes it.
  ASSERT_EQ(a.post("/v1/rollout", actionBody(R"("halt":"crashes at start")")).status, 200);
  // Fatal, so that a broken halt stops at the first client instead of reporting thousands.
  for (const auto& v : versionsFor(a.port(), clients, "&interactive=1")) ASSERT_EQ(v, "1");
  EXPECT_EQ(versionIn(a.get(std::string(kQuery) + "&interactive=1")), "1");
  ASSERT_EQ(a.post("/v1/rollout", actionBody(R"("resume":true)")).status, 200);
  EXPECT_EQ(versionsFor(a.port(), clients), versionsFor(a.port(), clients));

  // Without a client, the release; a person's check, the candidate.
  EXPECT_EQ(versionIn(a.get(std::string(kQuery))), "1");
  EXPECT_EQ(versionIn(a.get("/v1/latest/P/1.x/stable/amd64/64/linux?interactive=1")), "2");

  // A new candidate draws the cohort again.
  ASSERT_EQ(a.post("/v1/publish", publishBody("3", R"({"percent":10})")).status, 200);
  // The id goes into the bucket, so with a new one other clients come first; the same hosts do not
  // try out every candidate.
  EXPECT_NE(firstRollout(a, "id"), id);
  EXPECT_EQ(firstRollout(a, "id").size(), 32u);
}

TEST(Rollouts, TheCandidatesAnswerIsThatOfAPlainPublishOfIt) {
  Agent a(withRollouts());
  ASSERT_TRUE(a.start());
  // By the scale of 1000 buckets for 10 %, 0.01 % is a single bucket, which leaves client x
  // outside with practically any id drawn.
  ASSERT_EQ(a.post("/v1/publish", publishBody("2", R"({"percent":0.01})")).status, 200);
  // A slot without a release: outside the cohort 404, inside the candidate.
  EXPECT_EQ(a.get(std::string(kQuery) + "&client=x").status, 404);
  // An interactive look-up gets the candidate whatever the percentage and without naming a client.
  auto candidate = a.get(std::string(kQuery) + "&interactive=1");
  ASSERT_EQ(candidate.status, 200);
  auto path = a.get("/v1/latest/P/1.x/stable/amd64/64/linux?interactive=1");
  // Taken while the candidate is only staged. The promotion has to change these bytes, since it
  // makes the candidate the slot's release.
  const std::string manifest = a.manifestFile();

  ASSERT_EQ(a.post("/v1/rollout", actionBody(R"("promote":true)")).status, 200);
  EXPECT_NE(a.manifestFile(), manifest);
  EXPECT_EQ(a.get("/v1/rollouts").body, R"({"rollouts":[]})");
  auto promoted = a.get(std::string(kQuery));
  // Body and ETag must survive the promotion unchanged, so that a client that cached the candidate
  // can still revalidate its copy.
  EXPECT_EQ(promoted.body, candidate.body);
  EXPECT_EQ(promoted.header("ETag"), candidate.header("ETag"));
  EXPECT_EQ(a.get("/v1/latest/P/1.x/stable/amd64/64/linux").body, path.body);

  // A second server with rollouts off shows that the candidate's body carries no trace of having
  // been staged.
  Agent plain;
  ASSERT_TRUE(plain.start());
  ASSERT_EQ(plain.post("/v1/publish", publishBody("2")).status, 200);
  EXPECT_EQ(plain.get(std::string(kQuery)).body, candidate.body);
}

// With signing on the candidate is signed like every answer, and its revision is the slot's:
// a client that keeps the highest revision it saw takes the release again after a halt.
TEST(Rollouts, TheCandidateIsSignedAndItsRevisionNeverGoesBack) {
  // Declared before the agent and so destroyed after it: the key's directory outlives the server
  // that uses it.
  support::TempDir keys{"rollout-keys"};
  const std::string key = keys / "k.pem";
  ASSERT_EQ(
      support::runProgram({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", key})
          .status,
      0);
  Agent::Options o = withRollouts();
  o.env["SIGNING_KEY_FILE"] = key;
  Agent a(o);
  ASSERT_TRUE(a.start()) << a.stderrText();
  ASSERT_EQ(a.post("/v1/publish", publishBody("1")).status, 200);
  ASSERT_EQ(a.post("/v1/publish", publishBody("2", R"({"percent":1})")).status, 200);
  auto candidate = a.get(std::string(kQuery) + "&interactive=1");
  ASSERT_EQ(versionIn(candidate), "2");
  // The header holds the raw hash bytes in base64 between colons, not the hex form. It is computed
  // here from the body as received.
  EXPECT_EQ(candidate.header("Content-Digest"),
            "sha-256=:" + codec::base64(digest::sha256(candidate.body).raw()) + ":");
  EXPECT_TRUE(candidate.header("Signature").starts_with("sig1=:"));
  // std::stol throws when the text does not start with a number, so a missing header fails the
  // test here.
  const long seen = std::stol(candidate.header("Manifest-Revision"));
  ASSERT_EQ(a.post("/v1/rollout", actionBody(R"("halt":"x")")).status, 200);
  auto release = a.get(std::string(kQuery) + "&interactive=1");
  ASSERT_EQ(versionIn(release), "1");
  // Equal is enough. If the candidate had carried revision 7 and the release came back with 6, a
  // client that remembers 7 would refuse the release and stay on the halted version.
  EXPECT_GE(std::stol(release.header("Manifest-Revision")), seen);
  // A halted rollout can be promoted without a resume. The release itself changes with it, so here
  // the revision has to be strictly higher.
  ASSERT_EQ(a.post("/v1/rollout", actionBody(R"("promote":true)")).status, 200);
  EXPECT_GT(std::stol(a.get(std::string(kQuery)).header("Manifest-Revision")), seen);
}

TEST(Rollouts, StepsSwitchAtTheirTime) {
  Agent a(withRollouts());
  ASSERT_TRUE(a.start());
  ASSERT_EQ(a.post("/v1/publish", publishBody("1")).status, 200);
  // Cutting off the nanoseconds moves the time back by up to a second: two seconds ahead of
  // 12:00:00.9 is written as 12:00:02, which is 1.1 seconds away.
  auto rfc3339 = [](std::chrono::seconds ahead) {
    std::string out;
    json::Instant t = json::Instant::nowUTC();
    t.seconds += ahead.count();
    t.nanos = 0;
    json::appendRFC3339(out, t);
    return out;
  };
  // A step an hour ahead has not come: the release.
  ASSERT_EQ(a.post("/v1/publish",
                   publishBody("2", R"({"steps":[{"at":")" + rfc3339(std::chrono::hours(1)) +
                                        R"(","percent":100}]})"))
                .status,
            200);
  EXPECT_EQ(versionIn(a.get(std::string(kQuery) + "&client=c")), "1");
  // Until its first step is due, a rollout stands at 0 percent.
  EXPECT_EQ(firstRollout(a, "percent"), "0");
  // One two seconds ahead comes with no write.
  ASSERT_EQ(
      a.post("/v1/rollout", actionBody(R"("steps":[{"at":")" + rfc3339(std::chrono::seconds(2)) +
                                       R"(","percent":100}])"))
          .status,
      200);
  // Only look-ups happen while this polls, so the switch can come from nothing but the clock.
  EXPECT_TRUE(support::eventually(
      [&] { return versionIn(a.get(std::string(kQuery) + "&client=c")) == "2"; }, 20000, 100));
  // The listing shows the percentage in force now, so it moves with the steps as the look-ups do.
  EXPECT_EQ(firstRollout(a, "percent"), "100");
}

// With the history on too, the rollout changes are its entries, still applied after a restart,
// and still leave the manifest's bytes.
TEST(Rollouts, CancelAndRestartKeepTheFilesRight) {
  for (const bool history : {false, true}) {
    // Adds the mode to the message of any failure in this round; the two rounds run the same
    // lines.
    SCOPED_TRACE(history ? "history on" : "history off");
    Agent::Options o = withRollouts();
    if (history) o.env["HISTORY"] = "1";
    Agent a(o);
    ASSERT_TRUE(a.start());
    ASSERT_EQ(a.post("/v1/publish", publishBody("1")).status, 200);
    // Taken before the rollout begins. Staging, halting and cancelling must all leave these bytes
    // alone, because the manifest holds the release and not the candidate.
    const std::string manifest = a.manifestFile();
    ASSERT_EQ(a.post("/v1/publish", publishBody("2", R"({"percent":33.33})")).status, 200);
    ASSERT_EQ(a.post("/v1/rollout", actionBody(R"("halt":"slow")")).status, 200);
    EXPECT_EQ(a.manifestFile(), manifest);
    // Taken while halted, so the restart has to bring back the halt and its reason as well as the
    // percentage.
    const std::string listed = a.get("/v1/rollouts").body;
    ASSERT_TRUE(a.restart());
    EXPECT_EQ(a.get("/v1/rollouts").body, listed);
    // 33.33 must come back exactly as it was sent, with no rounding digits from a binary fraction.
    EXPECT_NE(listed.find(R"("percent":33.33,"steps":[],"halted":true,"reason":"slow")"),
              std::string::npos)
        << listed;

    ASSERT_EQ(a.post("/v1/rollout", actionBody(R"("cancel":true)")).status, 200);
    EXPECT_EQ(a.manifestFile(), manifest);
    EXPECT_EQ(a.get("/v1/rollouts").body, R"({"rollouts":[]})");
    // A second cancel finds nothing and answers 404, so a caller that repeats a request can tell
    // the two cases apart. The message names the slot in the order of the look-up path.
    auto none = a.post("/v1/rollout", actionBody(R"("cancel":true)"));
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, "no rollout for P/1.x/stable/amd64/64/linux\n");
    if (history) {
      // Restarted once more so that the entries, the manifest and the absence of unapplied changes
      // are judged on what the server read back.
      ASSERT_TRUE(a.restart());
      const std::string entries = a.get("/v1/history").body;
      // The publish with a rollout is recorded as stage, the plain one before it as publish.
      for (const char* action : {"publish", "stage", "halt", "cancel"})
        EXPECT_NE(entries.find(std::string(R"("action":")") + action + '"'), std::string::npos)
            << action << " " << entries;
      EXPECT_EQ(entries.find(R"("applied":false)"), std::string::npos) << entries;
      EXPECT_EQ(a.manifestFile(), manifest);
    }
    // A plain publish ends a rollout.
    ASSERT_EQ(a.post("/v1/publish", publishBody("3", R"({"percent":5})")).status, 200);
    ASSERT_EQ(a.post("/v1/publish", publishBody("4")).status, 200);
    EXPECT_EQ(a.get("/v1/rollouts").body, R"({"rollouts":[]})");
  }
}

TEST(Rollouts, BadInputIsRefusedAndChangesNothing) {
  Agent::Options o = withRollouts();
  o.env["API_TOKEN"] = "secret";
  Agent a(o);
  ASSERT_TRUE(a.start());
  const std::vector<std::string> auth{"Authorization: Bearer secret"};
  ASSERT_EQ(a.post("/v1/publish", publishBody("1"), auth).status, 200);
  ASSERT_EQ(a.post("/v1/publish", publishBody("2", R"({"percent":10})"), auth).status, 200);
  // The manifest, the rollouts file and the listing are compared again after all the refusals, so
  // a request that was refused but partly applied would show in one of them.
  const std::string manifest = a.manifestFile();
  const std::string rollouts = readFile(a.manifestPath() + ".rollouts.json");
  const std::string listed = a.get("/v1/rollouts").body;

  // The message is only a fragment to be found in the body; the status is 400 for every case.
  // Percentages take at most two decimals, so 100.001 and 0.005 fail. Steps must go forward in
  // time and must not fall in percentage, and the errors count them from 0: steps[1] is the
  // second.
  struct Case {
    std::string target, body, message;
  } cases[] = {
      {"/v1/publish", publishBody("3", R"({"percent":100.001})"), "rollout.percent: want"},
      {"/v1/publish", publishBody("3", R"({"percent":"10"})"), "rollout.percent: want"},
      {"/v1/publish", publishBody("3", R"({"percent":-1})"), "rollout.percent: want"},
      {"/v1/publish",
       publishBody("3", R"({"percent":1,"steps":[{"at":"2026-01-01T00:00:00Z","percent":2}]})"),
       "rollout: either percent or steps"},
      {"/v1/publish", publishBody("3", R"({"percent":1,"share":2})"), "unknown field \"share\""},
      {"/v1/publish", publishBody("3", R"({})"), "rollout: percent or steps required"},
      {"/v1/publish",
       publishBody(
           "3",
           R"({"steps":[{"at":"2026-01-02T00:00:00Z","percent":5},{"at":"2026-01-01T00:00:00Z","percent":6}]})"),
       "rollout.steps[1].at: must be later"},
      {"/v1/publish",
       publishBody(
           "3",
           R"({"steps":[{"at":"2026-01-01T00:00:00Z","percent":5},{"at":"2026-01-02T00:00:00Z","percent":4}]})"),
       "rollout.steps[1].percent: must not be below"},
      {"/v1/publish", publishBody("3", R"({"steps":[]})"), "rollout.steps: want an array"},
      {"/v1/rollout", actionBody(R"("halt":"")"), "halt: want a reason"},
      {"/v1/rollout", actionBody(R"("resume":false)"), "resume: want true"},
      {"/v1/rollout", actionBody(R"("percent":5,"cancel":true)"), "want exactly one of"},
      {"/v1/rollout", "{" + std::string(kSlot) + "}", "want exactly one of"},
      {"/v1/rollout", actionBody(R"("percent":5,"colour":"red")"), "unknown field \"colour\""},
      {"/v1/rollout", actionBody(R"("percent":0.005)"), "percent: want"},
  };
  for (const Case& c : cases) {
    // Sent with the valid token, so that the refusal comes from the content and not from a missing
    // login.
    auto r = a.post(c.target, c.body, auth);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << c.body << " -> " << r.body;
  }
  // With rollouts on, the client has to be well formed: empty, 129 characters long, with a tab
  // (%09) or with a non-ASCII letter (%C3%A9) are all refused.
  for (const std::string& client :
       std::vector<std::string>{"", std::string(129, 'x'), "tab%09here", "%C3%A9"})
    EXPECT_EQ(a.get(std::string(kQuery) + "&client=" + client).status, 400) << client;
  // A well-formed cancel without the token: it would end the rollout if it were carried out, which
  // the comparisons below would show.
  EXPECT_EQ(a.post("/v1/rollout", actionBody(R"("cancel":true)")).status, 401);
  EXPECT_EQ(a.manifestFile(), manifest);
  EXPECT_EQ(readFile(a.manifestPath() + ".rollouts.json"), rollouts);
  EXPECT_EQ(a.get("/v1/rollouts").body, listed);
}

// The rollout routes need the publish action on the slot's product and channel.
TEST(Rollouts, WritesNeedThePublishScopeOfTheSlot) {
  support::TempDir dir{"rollout-tokens"};
  const std::string tokens = dir / "tokens.json";
  // Each limited token fails on one condition only. The slot's channel is stable, so beta-only has
  // the wrong channel, while config-only lacks the publish action.
  writeFile(tokens,
            support::tokensFile(
                {support::tokenEntry("all", "s-all"),
                 support::tokenEntry("beta-only", "s-beta", R"(,"channels":["beta"])"),
                 support::tokenEntry("config-only", "s-config", R"(,"actions":["config"])")}));
  Agent::Options o = withRollouts();
  o.env["TOKENS_FILE"] = tokens;
  Agent a(o);
  ASSERT_TRUE(a.start());
  auto as = [](std::string secret) {
    return std::vector<std::string>{"Authorization: Bearer " + secret};
  };
  ASSERT_EQ(a.post("/v1/publish", publishBody("2", R"({"percent":5})"), as("s-all")).status, 200);
  for (std::string secret : {"s-beta", "s-config"}) {
    EXPECT_EQ(a.post("/v1/publish", publishBody("3", R"({"percent":5})"), as(secret)).status, 403);
    EXPECT_EQ(a.post("/v1/rollout", actionBody(R"("percent":50)"), as(secret)).status, 403);
  }
  // Still 5, so neither the refused publishes nor the refused changes to 50 went through.
  EXPECT_EQ(firstRollout(a, "percent"), "5");
  // The same body that was refused above is accepted with the unlimited token, so the scope alone
  // made the difference.
  EXPECT_EQ(a.post("/v1/rollout", actionBody(R"("percent":50)"), as("s-all")).status, 200);
  EXPECT_EQ(firstRollout(a, "percent"), "50");
}

// Two instances sharing one state through etcd give every client the same answer, and follow
// each other's halts and promotions. (Named Replica* to run alone, as the other cluster tests.)
TEST(ReplicaRollouts, TwoInstancesGiveAClientTheSameAnswer) {
  // Declared before the two agents and so destroyed after them: etcd stays up as long as either
  // may use it.
  support::EtcdCluster cluster;
  ASSERT_TRUE(cluster.start()) << cluster.error();
  Agent::Options o = withRollouts();
  o.env["MANIFEST_ETCD_ENDPOINTS"] = cluster.endpoints();
  o.env["MANIFEST_ETCD_PREFIX"] = "/rollouts-test/";
  // Both get the same endpoints and the same prefix, which is what makes them share one state.
  Agent a(o), b(o);
  ASSERT_TRUE(a.start()) << a.stderrText();
  ASSERT_TRUE(b.start()) << b.stderrText();
  ASSERT_EQ(a.post("/v1/publish", publishBody("1")).status, 200);
  ASSERT_EQ(a.post("/v1/publish", publishBody("2", R"({"percent":50})")).status, 200);
  const std::string listed = a.get("/v1/rollouts").body;
  // Look-ups on b can only be compared once it has a's rollout. The listing includes the id, so
  // equal listings mean equal buckets for every client.
  ASSERT_TRUE(support::eventually([&] { return b.get("/v1/rollouts").body == listed; }, 20000));

  std::vector<std::string> clients;
  for (int i = 0; i < 200; ++i) clients.push_back("node-" + std::to_string(i));
  const auto fromA = versionsFor(a.port(), clients);
  EXPECT_EQ(versionsFor(b.port(), clients), fromA);
  // Both versions must occur; otherwise the two instances would also agree if the rollout had no
  // effect at all.
  EXPECT_NE(std::count(fromA.begin(), fromA.end(), "2"), 0);
  EXPECT_NE(std::count(fromA.begin(), fromA.end(), "1"), 0);

  ASSERT_EQ(b.post("/v1/rollout", actionBody(R"("halt":"regression")")).status, 200);
  // The halt was sent to b and has to reach a by way of etcd, hence the polling. The cast is there
  // because std::count returns a signed number and size() an unsigned one.
  EXPECT_TRUE(support::eventually(
      [&] {
        auto now = versionsFor(a.port(), clients);
        return std::count(now.begin(), now.end(), "1") == static_cast<long>(clients.size());
      },
      20000, 50));
  // After a restart b has nothing in memory, so the halt and its reason must come from the shared
  // state.
  ASSERT_TRUE(b.restart());
  EXPECT_NE(b.get("/v1/rollouts").body.find(R"("halted":true,"reason":"regression")"),
            std::string::npos);

  ASSERT_EQ(a.post("/v1/rollout", actionBody(R"("promote":true)")).status, 200);
  // Waits for both effects in one condition. The look-up names no client and is not interactive,
  // so "2" can only be the release and not a candidate.
  EXPECT_TRUE(support::eventually(
      [&] {
        return b.get("/v1/rollouts").body == R"({"rollouts":[]})" &&
               versionIn(b.get(std::string(kQuery))) == "2";
      },
      20000));
}

}  // namespace
}  // namespace itest
