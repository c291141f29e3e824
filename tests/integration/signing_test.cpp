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
                               const std::string& publicKey) {
  TempDir d("agent-verify");
  itest::writeFile(d / "status", std::to_string(r.status));
  itest::writeFile(d / "body", body);
  for (const std::string& h : kSignatureHeaders) itest::writeFile(d / h, r.header(h));
  auto out = runProgram({"/usr/bin/python3", SIGN_UNIT_DIR "/independent.py", "verify", d.path(),
                         publicKey, std::to_string(std::time(nullptr) + 1)});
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
  explicit CannedServer(std::string answer)
      : answer_(std::move(answer)), server_([this](int c) {
          support::ScriptedServer::readHead(c);
          support::ScriptedServer::write(c, answer_);
        }) {}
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
              "Content-Digest, Signature-Input, Signature");
    EXPECT_NE(r.header("Signature-Input").find("(\"@status\" \"content-digest\")"),
              std::string::npos);
  }
  // The answer of a write is signed too.
  auto ok = publishVersion(agent, "beta", "2");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(independentVerdict(ok, ok.body, keys.publicKey("k")), "ok\n");
  // An OPTIONS preflight lets a page read the headers.
  EXPECT_EQ(
      itest::request(agent.port(), "OPTIONS", "/v1/latest").header("Access-Control-Expose-Headers"),
      "Content-Digest, Signature-Input, Signature");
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

}  // namespace
