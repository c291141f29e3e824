// Signed answers of the real binary: checked by the independent verifier (Python's
// cryptography), renewed after half their lifetime, refused by `latest --verify-key` when
// tampered with, replayed for another slot or checked with another key; with signing off
// every header stays as it was; bad settings stop the start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "eventually.h"
#include "harness.h"
#include "process.h"
#include "scripted_server.h"

namespace {

using support::runProgram;
using support::TempDir;
using Env = std::map<std::string, std::string>;

const std::vector<std::string> kSignatureHeaders = {"content-digest", "signature-input",
                                                    "signature"};

void shell(const std::string& command) {
  auto r = runProgram({"/bin/sh", "-c", command});
  ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
}

// Keys made by openssl in a temporary folder: NAME.pem and NAME.pub.pem.
struct Keys {
  TempDir dir{"agent-sign"};
  void make(const std::string& name) {
    shell("openssl genpkey -algorithm ed25519 -out " + dir / (name + ".pem") +
          " && openssl pkey -in " + dir / (name + ".pem") + " -pubout -out " +
          dir / (name + ".pub.pem"));
  }
  std::string privateKey(const std::string& name) const { return dir / (name + ".pem"); }
  std::string publicKey(const std::string& name) const { return dir / (name + ".pub.pem"); }
};

// The independent verifier's verdict on an answer ("ok" or its fault); body is the one the
// entity tag names for a 304.
std::string independentVerdict(const itest::Response& r, const std::string& body,
                               const std::string& publicKey, const std::string& label = "sig1") {
  TempDir d("agent-verify");
  itest::writeFile(d / "status", std::to_string(r.status));
  itest::writeFile(d / "body", body);
  for (const std::string& h : kSignatureHeaders) itest::writeFile(d / h, r.header(h));
  if (r.has("Manifest-Revision"))
    itest::writeFile(d / "manifest-revision", r.header("Manifest-Revision"));
  auto out = runProgram({"/usr/bin/python3", SIGN_UNIT_DIR "/independent.py", "verify", d.path(),
                         publicKey, std::to_string(std::time(nullptr) + 1), label});
  return out.out + out.err;
}

const std::string kSlot = "/1.x/stable/amd64/64/linux";
const std::string kQuery = "?product=P&branch=1.x&channel=stable&arch=amd64&bit=64&os=linux";

// Publishes P/1.x/stable/amd64/64/linux with the asset file through the command line.
void publish(int port, const std::string& asset) {
  auto r = runProgram({AGENT_BINARY,    "publish",
                       "--server",      "http://127.0.0.1:" + std::to_string(port),
                       "--product",     "P",
                       "--branch",      "1.x",
                       "--channel",     "stable",
                       "--arch",        "amd64",
                       "--bit",         "64",
                       "--os",          "linux",
                       "--version",     "1.0",
                       "--released-at", "2026-01-02T03:04:05Z",
                       "--asset",       asset + "=https://example.com/a.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
}

// The answer of publishing version to P/1.x/channel/amd64/64/linux, without assets.
itest::Response publishVersion(itest::Agent& agent, const std::string& channel,
                               const std::string& version) {
  return agent.post("/v1/publish",
                    R"({"product":"P","branch":"1.x","channel":")" + channel +
                        R"(","arch":"amd64","bit":"64","os":"linux",)"
                        R"("release":{"version":")" +
                        version +
                        R"(","released_at":"2026-01-02T03:04:05Z",)"
                        R"("assets":[{"url":"https://x/b.zip","sha256":"abc","size_bytes":12}]}})");
}

std::vector<std::string> latestCommand(int port, std::vector<std::string> extra,
                                       const std::string& channel = "stable") {
  std::vector<std::string> a{
      AGENT_BINARY, "latest", "--server", "http://127.0.0.1:" + std::to_string(port),
      "--product",  "P",      "--branch", "1.x",
      "--channel",  channel,  "--arch",   "amd64",
      "--bit",      "64",     "--os",     "linux"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// Answers every connection on a loopback port with the same bytes, until it goes.
class CannedServer {
 public:
  explicit CannedServer(std::string answer, int port = 0)
      : answer_(std::move(answer)),
        server_(
            [this](int c) {
              support::ScriptedServer::readHead(c);
              support::ScriptedServer::write(c, answer_);
            },
            port) {}
  int port() const { return server_.port(); }

 private:
  const std::string answer_;
  support::ScriptedServer server_;  // last: serves once the rest is made
};

// The answer r as raw HTTP with body in place of its own.
std::string rawAnswer(const itest::Response& r, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " OK\r\n";
  for (const auto& [name, value] : r.headers)
    if (name != "content-length" && name != "connection") out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return out + body;
}

class Signing : public ::testing::Test {
 protected:
  void SetUp() override {
    keys.make("k");
    keys.make("other");
    asset = keys.dir / "a.bin";
    itest::writeFile(asset, "the asset\n");
  }
  itest::Agent::Options options(Env env = {}) {
    env.emplace("SIGNING_KEY_FILE", keys.privateKey("k"));
    return {.env = std::move(env)};
  }
  Keys keys;
  std::string asset;
};

TEST_F(Signing, AnswersVerifyIndependently) {
  itest::Agent agent(options());
  ASSERT_TRUE(agent.start());
  auto keyId = runProgram({AGENT_BINARY, "key-id", keys.publicKey("k")});
  ASSERT_EQ(keyId.status, 0) << keyId.err;
  ASSERT_EQ(keyId.out.size(), 44u) << keyId.out;  // 43 characters and the newline
  EXPECT_NE(agent.stderrText().find("key id " + keyId.out.substr(0, 43)), std::string::npos)
      << agent.stderrText();
  publish(agent.port(), asset);

  const auto byQuery = agent.get("/v1/latest" + kQuery);
  ASSERT_EQ(byQuery.status, 200);
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"/v1/latest" + kQuery, {}, 200},
      {"/v1/latest/P" + kSlot, {}, 200},
      {"/v1/manifest", {}, 200},
      {"/v1/manifest?product=P", {}, 200},
      {"/v1/latest" + kQuery, {"If-None-Match: " + byQuery.header("ETag")}, 304},
      {"/v1/latest/P" + kSlot, {"If-None-Match: " + byQuery.header("ETag")}, 304},
  };
  for (const auto& c : cases) {
    auto r = agent.get(c.target, c.headers);
    ASSERT_EQ(r.status, c.status) << c.target;
    const std::string body = c.status == 304 ? byQuery.body : r.body;
    EXPECT_EQ(independentVerdict(r, body, keys.publicKey("k")), "ok\n") << c.target;
    EXPECT_NE(independentVerdict(r, body, keys.publicKey("other")), "ok\n") << c.target;
    EXPECT_EQ(r.header("Access-Control-Expose-Headers"),
              "Content-Digest, Signature-Input, Signature, Manifest-Revision");
    // A look-up covers its revision as well.
    const bool lookUp = c.target.starts_with("/v1/latest");
    EXPECT_NE(r.header("Signature-Input")
                  .find(lookUp ? R"(("@status" "content-digest" "manifest-revision"))"
                               : R"(("@status" "content-digest"))"),
              std::string::npos)
        << c.target;
    EXPECT_EQ(r.has("Manifest-Revision"), lookUp) << c.target;
  }
  // The answer of a write is signed too.
  auto ok = publishVersion(agent, "beta", "2");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(independentVerdict(ok, ok.body, keys.publicKey("k")), "ok\n");
  // An OPTIONS preflight lets a page read the headers.
  EXPECT_EQ(
      itest::request(agent.port(), "OPTIONS", "/v1/latest").header("Access-Control-Expose-Headers"),
      "Content-Digest, Signature-Input, Signature, Manifest-Revision");
}

TEST_F(Signing, RenewedAfterHalfTheLifetime) {
  itest::Agent agent(options({{"SIGNING_TTL", "2"}}));
  ASSERT_TRUE(agent.start());
  publish(agent.port(), asset);
  const auto first = agent.get("/v1/latest/P" + kSlot);
  ASSERT_EQ(first.status, 200);
  EXPECT_NE(first.header("Signature-Input").find(";keyid="), std::string::npos);
  // Unchanged within the first half: the cached headers are sent.
  EXPECT_EQ(agent.get("/v1/latest/P" + kSlot).header("Signature"), first.header("Signature"));
  // Signed afresh once half the lifetime has passed.
  itest::Response later;
  EXPECT_TRUE(support::eventually([&] {
    later = agent.get("/v1/latest/P" + kSlot);
    return later.header("Signature-Input") != first.header("Signature-Input");
  }));
  EXPECT_EQ(later.body, first.body);
  EXPECT_NE(later.header("Signature-Input"), first.header("Signature-Input"));
  EXPECT_EQ(independentVerdict(later, later.body, keys.publicKey("k")), "ok\n");
  // A new snapshot's answers are signed afresh.
  ASSERT_EQ(publishVersion(agent, "stable", "3").status, 200);
  const auto next = agent.get("/v1/latest/P" + kSlot);
  EXPECT_NE(next.header("Content-Digest"), later.header("Content-Digest"));
  EXPECT_EQ(independentVerdict(next, next.body, keys.publicKey("k")), "ok\n");
}

TEST_F(Signing, LatestVerifyKey) {
  itest::Agent agent(options());
  ASSERT_TRUE(agent.start());
  publish(agent.port(), asset);
  ASSERT_EQ(publishVersion(agent, "beta", "9").status, 200);
  auto good = runProgram(
      latestCommand(agent.port(), {"--verify-key", keys.publicKey("k"), "--check", asset}));
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_NE(good.out.find("\"version\":\"1.0\""), std::string::npos) << good.out;
  EXPECT_NE(good.err.find("matches https://example.com/a.bin"), std::string::npos) << good.err;

  const auto genuine = agent.get("/v1/latest" + kQuery);
  const auto beta = agent.get("/v1/latest/P/1.x/beta/amd64/64/linux");
  std::string tampered = genuine.body;
  tampered.replace(tampered.find("1.0"), 3, "6.6");
  itest::Response unsigned_ = genuine;
  for (const std::string& h : kSignatureHeaders) unsigned_.headers.erase(h);
  struct Case {
    std::string name;
    std::string answer;  // what the server sends
    std::string key;
    std::string fault;  // within standard error
  };
  const std::vector<Case> cases = {
      {"tampered body", rawAnswer(genuine, tampered), "k", "signature refused"},
      {"wrong key", rawAnswer(genuine, genuine.body), "other", "signature refused"},
      {"unsigned", rawAnswer(unsigned_, genuine.body), "k", "signature refused"},
      {"another slot's answer", rawAnswer(beta, beta.body), "k", "channel \"beta\""},
  };
  for (const auto& c : cases) {
    CannedServer canned(c.answer);
    ASSERT_NE(canned.port(), 0);
    auto r = runProgram(
        latestCommand(canned.port(), {"--verify-key", keys.publicKey(c.key), "--check", asset}));
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.fault), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.name;  // nothing unverified reaches standard output
  }
  // A key that cannot be read is a usage error.
  EXPECT_EQ(runProgram(latestCommand(agent.port(), {"--verify-key", asset})).status, 2);
}

// Every header but Date: the signed agent's with the signature headers taken away, or the
// unsigned agent's.
std::multimap<std::string, std::string> headersBut(const itest::Response& r,
                                                   const std::vector<std::string>& drop) {
  auto h = r.headers;
  h.erase("date");
  for (const auto& name : drop) h.erase(name);
  return h;
}

TEST_F(Signing, OffLeavesEveryHeader) {
  itest::Agent plain;
  itest::Agent signedAgent(options());
  ASSERT_TRUE(plain.start());
  ASSERT_TRUE(signedAgent.start());
  publish(plain.port(), asset);
  publish(signedAgent.port(), asset);
  const std::string tag = plain.get("/v1/latest" + kQuery).header("ETag");
  std::vector<std::string> added = kSignatureHeaders;
  added.push_back("access-control-expose-headers");
  added.push_back("manifest-revision");
  for (const std::string& target :
       {"/v1/latest" + kQuery, "/v1/latest/P" + kSlot, std::string("/v1/manifest"),
        std::string("/v1/manifest?product=P")}) {
    for (const std::vector<std::string>& headers :
         {std::vector<std::string>{}, std::vector<std::string>{"If-None-Match: " + tag}}) {
      auto a = plain.get(target, headers);
      auto b = signedAgent.get(target, headers);
      EXPECT_EQ(a.status, b.status) << target;
      EXPECT_EQ(a.body, b.body) << target;
      EXPECT_EQ(headersBut(a, {}), headersBut(b, added)) << target;
      for (const std::string& h : added) EXPECT_FALSE(a.has(h)) << target << " " << h;
    }
  }
  auto a = itest::request(plain.port(), "OPTIONS", "/v1/latest");
  auto b = itest::request(signedAgent.port(), "OPTIONS", "/v1/latest");
  EXPECT_EQ(headersBut(a, {}), headersBut(b, added));
  EXPECT_FALSE(a.has("Access-Control-Expose-Headers"));
}

TEST_F(Signing, BadSettingsStopTheStart) {
  for (const char* name : {"k2", "k3", "k4"}) keys.make(name);
  const std::string ec = keys.dir / "ec.pem";
  shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + ec);
  struct Case {
    Env env;
    std::string variable;
  };
  const std::vector<Case> cases = {
      {{{"SIGNING_KEY_FILE", keys.dir / "missing.pem"}}, "SIGNING_KEY_FILE"},
      {{{"SIGNING_KEY_FILE", keys.publicKey("k")}}, "SIGNING_KEY_FILE"},
      {{{"SIGNING_KEY_FILE", ec}}, "SIGNING_KEY_FILE"},
      {{{"SIGNING_KEY_FILE", keys.privateKey("k") + "," + keys.privateKey("k")}},
       "SIGNING_KEY_FILE"},
      {{{"SIGNING_KEY_FILE", keys.privateKey("k") + ",," + keys.privateKey("other")}},
       "SIGNING_KEY_FILE"},
      {{{"SIGNING_KEY_FILE", keys.privateKey("k") + "," + keys.privateKey("other") + "," +
                                 keys.privateKey("k2") + "," + keys.privateKey("k3") + "," +
                                 keys.privateKey("k4")}},
       "SIGNING_KEY_FILE"},
      {{{"SIGNING_KEY_FILE", keys.privateKey("k")}, {"SIGNING_TTL", "soon"}}, "SIGNING_TTL"},
      {{{"SIGNING_KEY_FILE", keys.privateKey("k")}, {"SIGNING_TTL", "0"}}, "SIGNING_TTL"},
      {{{"SIGNING_KEY_FILE", keys.privateKey("k")}, {"SIGNING_TTL", "-60"}}, "SIGNING_TTL"},
      {{{"SIGNING_TTL", "1e3"}}, "SIGNING_TTL"},
  };
  const std::string keyText = itest::readFile(keys.privateKey("k"));
  const std::string keyLine = keyText.substr(keyText.find('\n') + 1, 20);
  for (const auto& c : cases) {
    itest::Agent agent({.env = c.env});
    EXPECT_FALSE(agent.start()) << c.variable;
    EXPECT_EQ(agent.wait(), 1) << c.variable;
    const std::string err = agent.stderrText();
    EXPECT_NE(err.find(c.variable + ":"), std::string::npos) << err;
    EXPECT_EQ(err.find(keyLine), std::string::npos) << "the key's bytes were logged";
  }
}

// The key id `key-id` prints for a public key file.
std::string keyIdOf(const std::string& publicKey) {
  auto r = runProgram({AGENT_BINARY, "key-id", publicKey});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

// `manifest-agent keys` against port with the keys of verifyKey.
support::Outcome keysCommand(int port, const std::string& verifyKey) {
  return runProgram({AGENT_BINARY, "keys", "--server", "http://127.0.0.1:" + std::to_string(port),
                     "--verify-key", verifyKey});
}

// Two keys: each signature verifies on its own with its key; `latest` passes with either key
// alone and with the JWK Set, which /v1/keys answers (signed), `keys` prints once checked,
// and Python's cryptography reads as the same keys. Signing off: /v1/keys is the catch-all.
TEST_F(Signing, TwoKeysEachVerifyAndAreDiscovered) {
  keys.make("k2");
  itest::Agent agent(
      options({{"SIGNING_KEY_FILE", keys.privateKey("k") + ", " + keys.privateKey("k2")}}));
  ASSERT_TRUE(agent.start());
  EXPECT_NE(agent.stderrText().find("with 2 keys: key id " + keyIdOf(keys.publicKey("k")) +
                                    ", key id " + keyIdOf(keys.publicKey("k2"))),
            std::string::npos)
      << agent.stderrText();
  publish(agent.port(), asset);
  const auto r = agent.get("/v1/latest" + kQuery);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(independentVerdict(r, r.body, keys.publicKey("k"), "sig1"), "ok\n");
  EXPECT_EQ(independentVerdict(r, r.body, keys.publicKey("k2"), "sig2"), "ok\n");
  EXPECT_NE(independentVerdict(r, r.body, keys.publicKey("k2"), "sig1"), "ok\n");

  const auto set = keysCommand(agent.port(), keys.publicKey("k2"));
  ASSERT_EQ(set.status, 0) << set.err;
  const std::string jwks = keys.dir / "keys.json";
  itest::writeFile(jwks, set.out);
  const auto python = runProgram({"/usr/bin/python3", SIGN_UNIT_DIR "/independent.py", "jwk", jwks,
                                  keys.publicKey("k"), keys.publicKey("k2")});
  EXPECT_EQ(python.out, "ok\n") << python.err;
  const auto keysAnswer = agent.get("/v1/keys");
  EXPECT_EQ(keysAnswer.body + "\n", set.out);
  EXPECT_EQ(independentVerdict(keysAnswer, keysAnswer.body, keys.publicKey("k")), "ok\n");
  EXPECT_EQ(keysCommand(agent.port(), keys.publicKey("other")).status, 1);

  for (const std::string& verifyKey : {keys.publicKey("k"), keys.publicKey("k2"), jwks}) {
    auto ok = runProgram(latestCommand(agent.port(), {"--verify-key", verifyKey}));
    EXPECT_EQ(ok.status, 0) << verifyKey << "\n" << ok.err;
  }
  auto refused = runProgram(latestCommand(agent.port(), {"--verify-key", keys.publicKey("other")}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("key id mismatch"), std::string::npos) << refused.err;

  itest::Agent plain;
  ASSERT_TRUE(plain.start());
  const auto off = plain.get("/v1/keys");
  EXPECT_EQ(off.status, 303);
  EXPECT_EQ(off.header("Location"), "/v1/manifest");
}

// A rotation as the README tells it, each step a restart on the same file: old; old,new (the
// client fetches the keys with the old key); new,old; new. The client never fails, and the
// revisions it keeps only grow. At the end the old key alone no longer does.
TEST_F(Signing, RotationStepByStepNeverFailsAClient) {
  keys.make("new");
  TempDir data("agent-rotation");
  const std::string state = data / "seen.json";
  const std::string jwks = data / "keys.json";
  const std::string manifest = data / "manifest.json";
  struct Step {
    std::string keyFiles, clientKey;
  };
  const Step steps[] = {
      {keys.privateKey("k"), keys.publicKey("k")},
      {keys.privateKey("k") + "," + keys.privateKey("new"), keys.publicKey("k")},
      {keys.privateKey("new") + "," + keys.privateKey("k"), jwks},
      {keys.privateKey("new"), jwks},
  };
  int64_t revision = 0;
  for (size_t i = 0; i < std::size(steps); i++) {
    SCOPED_TRACE(steps[i].keyFiles);
    itest::Agent agent(
        {.env = {{"SIGNING_KEY_FILE", steps[i].keyFiles}}, .manifestPath = manifest});
    ASSERT_TRUE(agent.start());
    // Answers from before this step's publish: at the revision the last step left.
    if (i > 0) {
      EXPECT_EQ(std::stoll(agent.get("/v1/latest" + kQuery).header("Manifest-Revision")), revision);
    }
    ASSERT_EQ(publishVersion(agent, "stable", std::to_string(i + 1)).status, 200);
    const int64_t now = std::stoll(agent.get("/v1/latest" + kQuery).header("Manifest-Revision"));
    EXPECT_GT(now, revision);
    revision = now;
    if (i == 1) {
      auto fetched = keysCommand(agent.port(), steps[i].clientKey);
      ASSERT_EQ(fetched.status, 0) << fetched.err;
      itest::writeFile(jwks, fetched.out);
    }
    // The state names the server by its port, which each start changes: a fresh file a step.
    std::filesystem::remove(state);
    for (int twice = 0; twice < 2; twice++) {  // the second time: an equal revision passes
      auto r = runProgram(
          latestCommand(agent.port(), {"--verify-key", steps[i].clientKey, "--state", state}));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("\"version\":\"" + std::to_string(i + 1) + "\""), std::string::npos);
    }
    if (i + 1 == std::size(steps)) {
      auto stale = runProgram(latestCommand(agent.port(), {"--verify-key", keys.publicKey("k")}));
      EXPECT_EQ(stale.status, 1);
      EXPECT_NE(stale.err.find("key id mismatch"), std::string::npos) << stale.err;
    }
  }
}

// An older answer recorded and replayed at the server's address after a new publish is
// refused with --state; the current one, seen again, passes; so does the state after a
// restart, whose revision has not gone down. --state alone is a usage error.
TEST_F(Signing, StateRefusesAnOlderAnswer) {
  itest::Agent agent(options());
  ASSERT_TRUE(agent.start());
  const std::string state = keys.dir / "seen.json";
  const std::vector<std::string> checked = {"--verify-key", keys.publicKey("k"), "--state", state};
  publish(agent.port(), asset);
  const auto old = agent.get("/v1/latest" + kQuery);
  ASSERT_EQ(runProgram(latestCommand(agent.port(), checked)).status, 0);
  ASSERT_EQ(publishVersion(agent, "stable", "2").status, 200);
  const auto current = agent.get("/v1/latest" + kQuery);
  for (int twice = 0; twice < 2; twice++) {
    auto r = runProgram(latestCommand(agent.port(), checked));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const std::string seen = itest::readFile(state);
  EXPECT_NE(seen.find("\"revision\": " + current.header("Manifest-Revision")), std::string::npos)
      << seen;

  agent.kill9();
  {
    CannedServer replay(rawAnswer(old, old.body), agent.port());
    ASSERT_NE(replay.port(), 0);
    auto r = runProgram(latestCommand(agent.port(), checked));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("the answer is older than one already seen: revision " +
                   old.header("Manifest-Revision") + " < " + current.header("Manifest-Revision")),
        std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    // Without the state the replay is genuine, if old.
    EXPECT_EQ(runProgram(latestCommand(agent.port(), {"--verify-key", keys.publicKey("k")})).status,
              0);
  }
  {
    // The current answer signed as by a server that sends no revision: valid, but --state
    // cannot tell it from an older one.
    TempDir d("agent-unrevised");
    itest::writeFile(d / "status", "200");
    itest::writeFile(d / "body", current.body);
    const auto now = std::time(nullptr);
    auto signedElsewhere =
        runProgram({"/usr/bin/python3", SIGN_UNIT_DIR "/independent.py", "sign", d.path(),
                    keys.privateKey("k"), std::to_string(now), std::to_string(now + 600)});
    ASSERT_EQ(signedElsewhere.status, 0) << signedElsewhere.err;
    itest::Response unrevised = current;
    unrevised.headers.erase("manifest-revision");
    for (const std::string& h : kSignatureHeaders) {
      unrevised.headers.erase(h);
      unrevised.headers.emplace(h, itest::readFile(d / h));
    }
    CannedServer canned(rawAnswer(unrevised, current.body), agent.port());
    ASSERT_NE(canned.port(), 0);
    EXPECT_EQ(runProgram(latestCommand(agent.port(), {"--verify-key", keys.publicKey("k")})).status,
              0);
    auto r = runProgram(latestCommand(agent.port(), checked));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("carries no signed Manifest-Revision"), std::string::npos) << r.err;
  }
  EXPECT_EQ(itest::readFile(state), seen);
  ASSERT_TRUE(agent.start());
  auto again = runProgram(latestCommand(agent.port(), checked));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(runProgram(latestCommand(agent.port(), {"--state", state})).status, 2);
}

}  // namespace
