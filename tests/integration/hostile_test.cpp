// Hostile clients against the real binary. While each kind runs, a well-behaved client keeps
// asking for one release and checks every answer; the hostile connections each get a sound
// answer or a closed connection, and the service's resident memory comes back near where it
// was.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "eventually.h"
#include "harness.h"

namespace itest {
namespace {

using Clock = std::chrono::steady_clock;

// The service is built as this test is; a sanitizer's shadow memory multiplies its footprint,
// and the bounds on it with it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kMemoryScale = 4;
#else
constexpr long kMemoryScale = 1;
#endif
using std::chrono::milliseconds;
// Polls of 25 ms for the service's open sockets to reach a count: 30 s at most.
constexpr int kSettleTries = 1200;

constexpr char kLatest[] = "/v1/latest/P/1.x/stable/amd64/64/linux";
constexpr char kPublish[] =
    R"({"product":"P","branch":"1.x","channel":"stable","arch":"amd64","bit":"64","os":"linux",)"
    R"("release":{"version":"1.2.3","released_at":"2025-10-15T12:34:56Z",)"
    R"("assets":[{"url":"https://example.com/a.zip","sha256":"ab12","size_bytes":42}]}})";

// --- raw sockets -----------------------------------------------------------------------

// Closes with a reset instead of an orderly end.
void resetClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// The status of the first answer in bytes, 0 when there is none.
int firstStatus(const std::string& bytes) {
  if (!bytes.starts_with("HTTP/1.1 ") || bytes.size() < 12) return 0;
  return std::atoi(bytes.c_str() + 9);
}

// A sound end for a hostile connection: closed, with at most an error answer before, or a
// complete answer to what was, after all, a request.
void expectSoundEnd(const Drained& d, const std::string& what) {
  const int status = firstStatus(d.bytes);
  if (d.bytes.empty()) {
    EXPECT_TRUE(d.closed) << what << ": neither answered nor closed";
    return;
  }
  ASSERT_NE(status, 0) << what << ": not an answer: " << d.bytes.substr(0, 200);
  EXPECT_NE(d.bytes.find("\r\nContent-Length: "), std::string::npos) << what;
  if (status >= 400) {
    EXPECT_TRUE(d.closed) << what << ": error answer, connection left open";
  }
}

// --- the fixture ---------------------------------------------------------------------------

// Starts the service with one release and a client that asks for it over and over on one
// keep-alive connection, checking every answer, until the test ends.
class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(allowDescriptors(kIdle + 1024));
    agent_ = std::make_unique<Agent>();
    ASSERT_TRUE(agent_->start()) << agent_->stderrText();
    ASSERT_EQ(agent_->post("/v1/publish", kPublish).status, 200);
    Response r = agent_->get(kLatest);
    ASSERT_EQ(r.status, 200);
    expected_ = r.body;
    watcher_ = std::thread([this] { watch(); });
    for (int wait = 0; wait < 1000 && answers_ == 0; ++wait)
      std::this_thread::sleep_for(milliseconds(5));
  }

  void TearDown() override {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
    if (!agent_) return;
    EXPECT_EQ(errors_.load(), 0) << "the well-behaved client saw " << errors_.load()
                                 << " bad answers, the first: " << firstError_;
    EXPECT_GT(answers_.load(), 0);
    EXPECT_EQ(agent_->get("/healthz").status, 204);
    EXPECT_EQ(agent_->sanitizerReport(), "");
    std::printf("well-behaved client: %d answers checked, %d errors\n", answers_.load(),
                errors_.load());
  }

  void watch() {
    std::unique_ptr<Connection> c;
    for (int i = 0; !stop_; ++i) {
      if (!c) c = std::make_unique<Connection>(port());
      const bool health = i % 10 == 9;
      c->send(std::string("GET ") + (health ? "/healthz" : kLatest) +
              " HTTP/1.1\r\nHost: x\r\n\r\n");
      auto r = c->read(false, 10000);
      if (!r || r->status != (health ? 204 : 200) || (!health && r->body != expected_)) {
        if (errors_++ == 0)
          firstError_ = r ? std::to_string(r->status) + " " + r->body : "no answer";
        c.reset();
        continue;
      }
      answers_++;
      std::this_thread::sleep_for(milliseconds(2));
    }
  }

  int port() const { return agent_->port(); }
  int pid() const { return agent_->pid(); }

  static constexpr int kIdle = 3000;
  std::unique_ptr<Agent> agent_;
  std::string expected_;
  std::thread watcher_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answers_{0}, errors_{0};
  std::string firstError_;
};

TEST_F(Hostile, GarbageInsteadOfARequest) {
  std::mt19937 rng(7);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  const std::string cases[] = {
      std::string("\x00\x01\x02\xff\xfe garbage\r\n\r\n", 18),
      "HELLO\r\n\r\n",
      "GET\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET / FTP/1.1\r\n\r\n",
      "G\x7f T / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nNoColonHere\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
      "POST /v1/publish HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "POST /v1/publish HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST /v1/publish HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "POST /v1/publish HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
      "GET /%zz HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\nHost: x\n\n\x01\x02",
      noise,
  };
  int n = 0;
  for (const auto& c : cases) {
    int fd = dial(port());
    ASSERT_GE(fd, 0);
    sendAll(fd, c);
    Drained d = drain(fd);
    expectSoundEnd(d, "case " + std::to_string(n));
    ::close(fd);
    ++n;
  }
}

TEST_F(Hostile, HeadersLargerThanTheLimit) {
  const std::string cases[] = {
      "GET /healthz HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
      "GET /" + std::string(70 * 1024, 'p') + " HTTP/1.1\r\n\r\n",
      [] {
        std::string r = "GET /healthz HTTP/1.1\r\n";
        for (int i = 0; i < 4000; ++i) r += "X-H" + std::to_string(i) + ": some value\r\n";
        return r + "\r\n";
      }(),
  };
  int n = 0;
  for (const auto& c : cases) {
    int fd = dial(port());
    ASSERT_GE(fd, 0);
    sendAll(fd, c);
    Drained d = drain(fd);
    const int status = firstStatus(d.bytes);
    EXPECT_TRUE(status == 431 || status == 400) << "case " << n << ": " << d.bytes.substr(0, 100);
    EXPECT_TRUE(d.closed) << "case " << n;
    ::close(fd);
    ++n;
  }
}

TEST_F(Hostile, IdleConnectionsAndByteAtATimeSenders) {
  const size_t socketsBefore = openSockets(pid());
  const std::string request = std::string("GET ") + kLatest + " HTTP/1.1\r\nHost: x\r\n\r\n";

  // One round: thousands of connections that send nothing or half a request line, held
  // while senders trickle whole requests a byte at a time, then all closed. Gives the
  // connections the service held at once.
  auto round = [&] {
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
      int fd = dial(port());
      EXPECT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
      if (fd < 0) break;
      if (i % 3 == 0) sendAll(fd, "GET /heal");
      idle.push_back(fd);
    }
    // The service has taken them all (a socket each), and still serves a new client. The
    // kernel completes the handshakes before the service accepts, so give a slow (sanitized,
    // loaded) build time to take them.
    size_t held = 0;
    for (int wait = 0; wait < kSettleTries; ++wait) {
      held = openSockets(pid()) - socketsBefore;
      if (held >= idle.size()) break;
      std::this_thread::sleep_for(milliseconds(25));
    }
    EXPECT_GE(held, idle.size());
    EXPECT_EQ(agent_->get("/healthz").status, 204);

    std::vector<std::thread> tricklers;
    std::atomic<int> trickled{0};
    for (int t = 0; t < 16; ++t)
      tricklers.emplace_back([&] {
        Connection c(port());
        for (char ch : request) {
          c.send(std::string(1, ch));
          std::this_thread::sleep_for(milliseconds(3));
        }
        auto r = c.read();
        if (r && r->status == 200 && r->body == expected_) trickled++;
      });
    for (auto& t : tricklers) t.join();
    EXPECT_EQ(trickled.load(), 16);

    for (int fd : idle) ::close(fd);
    for (int wait = 0; wait < kSettleTries && openSockets(pid()) > socketsBefore; ++wait)
      std::this_thread::sleep_for(milliseconds(25));
    EXPECT_LE(openSockets(pid()), socketsBefore);
    return held;
  };

  const long before = residentKiB(pid());
  const size_t held = round();
  const long afterFirst = residentKiB(pid());
  round();
  const long afterSecond = residentKiB(pid());
  std::printf(
      "idle connections held: %zu; resident memory %ld KiB before, %ld KiB after one "
      "round, %ld KiB after two\n",
      held, before, afterFirst, afterSecond);
  RecordProperty("idle_held", static_cast<int>(held));
  RecordProperty("rss_before_kib", static_cast<int>(before));
  RecordProperty("rss_after_kib", static_cast<int>(afterSecond));
  // Generous: the allocator keeps what the first round freed, and hands it to the second,
  // which then needs little more.
  EXPECT_LT(afterFirst, before + kMemoryScale * (64 * 1024 + before / 2));
  EXPECT_LT(afterSecond, afterFirst + kMemoryScale * (16 * 1024 + afterFirst / 4));
}

TEST_F(Hostile, BodiesThatNeverEnd) {
  const long before = residentKiB(pid());
  // A JSON value that never closes, declared far longer than the limit or sent as chunks
  // without end; sending stops once the service answers or closes, or after 8 MiB.
  const std::string opening = R"({"product":"P","branch":")";
  const std::string heads[] = {
      "POST /v1/publish HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000000\r\n\r\n",
      "POST /v1/publish HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
  };
  std::vector<std::thread> senders;
  std::atomic<int> sound{0};
  for (int i = 0; i < 12; ++i)
    senders.emplace_back([&, i] {
      const bool chunked = i % 2 == 1;
      int fd = dial(port());
      if (fd < 0) return;
      const std::string block(64 * 1024, 'a');
      auto chunk = [](const std::string& data) {
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
      };
      bool open = sendAll(fd, heads[chunked] + (chunked ? chunk(opening) : opening));
      for (size_t sent = 0; open && sent < (8u << 20); sent += block.size()) {
        open = sendAll(fd, chunked ? chunk(block) : block);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) break;  // the answer is there
      }
      Drained d = drain(fd, 10000);
      ::close(fd);
      // The value runs past the limit: "unexpected EOF", then the connection is closed.
      if (d.bytes.empty()
              ? d.closed
              : firstStatus(d.bytes) == 400 &&
                    d.bytes.find("invalid json: unexpected EOF\n") != std::string::npos && d.closed)
        sound++;
      else
        ADD_FAILURE() << (chunked ? "chunked" : "declared") << ": " << d.bytes.substr(0, 300)
                      << (d.closed ? "" : " (left open)");
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(sound.load(), 12);
  // The release was never replaced by any of them.
  EXPECT_EQ(agent_->get(kLatest).body, expected_);
  // The connections' memory goes back once they have ended.
  const long bound = before + kMemoryScale * (64 * 1024 + before / 2);
  long after = 0;
  support::eventually([&] { return (after = residentKiB(pid())) < bound; });
  std::printf("never-ending bodies: resident memory %ld KiB before, %ld KiB after\n", before,
              after);
  EXPECT_LT(after, bound);
}

// Whether bytes are whole answers one after another: a status line, header fields, and as
// many body bytes as Content-Length says (none for 1xx, 204 and 304, or when the request may
// have been a HEAD). Sets why when not.
bool wholeAnswers(std::string_view bytes, bool mayBeHead, std::string& why) {
  while (!bytes.empty()) {
    if (!bytes.starts_with("HTTP/1.1 ") || bytes.size() < 12) {
      why = "no status line: " + std::string(bytes.substr(0, 40));
      return false;
    }
    const int status = std::atoi(std::string(bytes.substr(9, 3)).c_str());
    const size_t end = bytes.find("\r\n\r\n");
    if (status < 100 || status > 599 || end == std::string_view::npos) {
      why = "broken header: " + std::string(bytes.substr(0, 80));
      return false;
    }
    const std::string_view head = bytes.substr(0, end + 2);
    bytes.remove_prefix(end + 4);
    const size_t cl = head.find("\r\nContent-Length: ");
    const bool bodyless = status < 200 || status == 204 || status == 304;
    if (bodyless) {
      if (cl != std::string_view::npos) {
        why = "length on a bodyless answer";
        return false;
      }
      continue;
    }
    if (cl == std::string_view::npos) {
      why = "no Content-Length: " + std::string(head);
      return false;
    }
    const size_t length = std::strtoul(head.data() + cl + 18, nullptr, 10);
    if (mayBeHead && bytes.size() < length) return true;  // a HEAD answer, nothing follows
    if (bytes.size() < length) {
      why = "body cut short";
      return false;
    }
    bytes.remove_prefix(length);
  }
  return true;
}

TEST_F(Hostile, MutatedRequests) {
  // A publish to another slot than the one the well-behaved client reads.
  std::string body(kPublish);
  body.replace(body.find("1.x"), 3, "m.x");
  const std::string seeds[] = {
      std::string("GET ") + kLatest +
          " HTTP/1.1\r\nHost: x\r\nIf-None-Match: \"a\", W/\"b\"\r\n\r\n",
      "POST /v1/publish?product=P HTTP/1.1\r\nHost: x\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body,
      "POST /v1/products HTTP/1.1\r\nTransfer-Encoding: "
      "chunked\r\n\r\n10\r\n{\"product\":\"Q\"}\r\n"
      "0\r\nX-Trailer: t\r\n\r\n",
      "POST /v1/config HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 17\r\n\r\n"
      "{\"Vendor\":\"VV\"}",
      "OPTIONS /v1//latest/../manifest?x=%41 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"
      "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n",
  };
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const char interesting[] = {'\0', '\r', '\n', ' ', ':', '%', '/', '.', '"', '{', '\x7f', '\xff'};
  for (int i = 0; i < 600; ++i) {
    std::string req = seeds[rng() % std::size(seeds)];
    for (int m = 1 + static_cast<int>(rng() % 4); m > 0; --m) {
      const size_t at = rng() % req.size();
      switch (rng() % 5) {
        case 0:
          req[at] = static_cast<char>(rng());
          break;
        case 1:
          req.insert(at, 1, interesting[rng() % sizeof interesting]);
          break;
        case 2:
          req.erase(at, 1 + rng() % 8);
          break;
        case 3:
          req.insert(at, req.substr(at, rng() % 64));
          break;
        default:
          req.resize(at + 1);
          break;
      }
      if (req.empty()) req = "x";
    }
    int fd = dial(port());
    ASSERT_GE(fd, 0);
    sendAll(fd, req);
    ::shutdown(fd, SHUT_WR);  // the end of the request, wherever it stands
    Drained d = drain(fd);
    ::close(fd);
    std::string why;
    EXPECT_TRUE(d.closed) << "request " << i << " left open: " << req.substr(0, 200);
    EXPECT_TRUE(wholeAnswers(d.bytes, req.find("HEAD") != std::string::npos, why))
        << "request " << i << ": " << why << "\nrequest was: " << req.substr(0, 300);
  }
}

TEST_F(Hostile, ClientsThatLeaveMidRequest) {
  const std::string full = std::string("GET ") + kLatest + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string publishHead = "POST /v1/publish HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                  std::to_string(std::string_view(kPublish).size()) + "\r\n\r\n";
  struct Case {
    std::string bytes;
    bool reset;  // leave with a reset instead of an orderly close
  };
  const Case cases[] = {
      {"GET /v1/lat", false},
      {"GET /v1/latest HTTP/1.1\r\nHost:", true},
      {publishHead + std::string(kPublish).substr(0, 40), false},
      {publishHead + std::string(kPublish).substr(0, 40), true},
      {full, true},                           // leaves before reading the answer
      {"GET /admin HTTP/1.1\r\n\r\n", true},  // a larger answer, written into a reset
      {full + full + full, false},
  };
  for (int round = 0; round < 40; ++round)
    for (const auto& c : cases) {
      int fd = dial(port());
      ASSERT_GE(fd, 0);
      sendAll(fd, c.bytes);
      if (c.reset)
        resetClose(fd);
      else
        ::close(fd);
    }
  // The half-sent publishes changed nothing.
  EXPECT_EQ(agent_->get(kLatest).body, expected_);
}

TEST_F(Hostile, HundredPipelinedRequestsInOneWrite) {
  Response tagged = agent_->get("/v1/manifest?product=P");
  ASSERT_EQ(tagged.status, 200);
  Response admin = agent_->get("/admin");
  ASSERT_EQ(admin.status, 200);
  const std::string other =
      std::string(kPublish).replace(std::string_view(kPublish).find("1.x"), 3, "2.x");
  struct Expect {
    int status;
    std::string body;  // compared when not empty
    bool head = false;
  };
  std::string batch;
  std::vector<Expect> expects;
  for (int i = 0; i < 100; ++i) {
    switch (i % 5) {
      case 0:
        batch += std::string("GET ") + kLatest + " HTTP/1.1\r\nHost: x\r\n\r\n";
        expects.push_back({200, expected_});
        break;
      case 1:
        batch += "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
        expects.push_back({204, ""});
        break;
      case 2:
        batch += "HEAD /admin HTTP/1.1\r\nHost: x\r\n\r\n";
        expects.push_back({200, "", true});
        break;
      case 3:
        batch += "GET /v1/manifest?product=P HTTP/1.1\r\nHost: x\r\nIf-None-Match: " +
                 tagged.header("ETag") + "\r\n\r\n";
        expects.push_back({i < 5 ? 304 : 200, ""});  // the publishes below change it
        break;
      case 4:
        batch += "POST /v1/publish HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                 std::to_string(other.size()) + "\r\n\r\n" + other;
        expects.push_back({200, R"({"status":"ok"})"});
        break;
    }
  }
  batch +=
      "GET /v1/latest/P/2.x/stable/amd64/64/linux HTTP/1.1\r\nHost: x\r\nConnection: "
      "close\r\n\r\n";
  expects.push_back({200, ""});

  Connection c(port());
  c.send(batch);
  for (size_t i = 0; i < expects.size(); ++i) {
    auto r = c.read(expects[i].head);
    ASSERT_TRUE(r) << "answer " << i << " missing";
    EXPECT_EQ(r->status, expects[i].status) << "answer " << i << ": " << r->body;
    if (!expects[i].body.empty()) {
      EXPECT_EQ(r->body, expects[i].body) << "answer " << i;
    }
    if (expects[i].head) {
      EXPECT_EQ(r->header("Content-Length"), std::to_string(admin.body.size()));
    }
  }
  EXPECT_TRUE(c.closedByPeer());
}

}  // namespace
}  // namespace itest
