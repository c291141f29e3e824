// Connection deadlines, the connection limit, running out of descriptors, and the orderly
// stop, against the real binary with small deadlines.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "harness.h"

namespace itest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kPublish[] =
    R"({"product":"bench-0","branch":"12.x","channel":"stable","arch":"amd64","bit":"64",)"
    R"("os":"linux","release":{"version":"99.9.9","released_at":"2025-10-15T12:34:56Z",)"
    R"("assets":[{"url":"https://example.com/a.zip","sha256":"ab12","size_bytes":42}]}})";
constexpr char kPublished[] = "/v1/latest/bench-0/12.x/stable/amd64/64/linux";

// Owns raw client sockets.
struct Sockets {
  std::vector<int> fds;
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
  int add(int fd) {
    fds.push_back(fd);
    return fd;
  }
};

// Whether the server closes fd within withinMs, reading and dropping what it sends.
bool closedWithin(int fd, int withinMs) { return drain(fd, withinMs).closed; }

// Whether the answer to one request on fd is a 204 (the health check).
bool healthAnswered(int fd) {
  if (!sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
  std::string bytes;
  char buf[4096];
  while (bytes.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes.starts_with("HTTP/1.1 204 ");
}

TEST(Deadlines, SlowClientsAreClosedAndSteadyOnesServed) {
  Agent a(
      {.env = {
           {"HTTP_HEADER_TIMEOUT", "1"}, {"HTTP_BODY_TIMEOUT", "1"}, {"HTTP_IDLE_TIMEOUT", "1"}}});
  ASSERT_TRUE(a.start()) << a.stderrText();
  Sockets s;
  const int silent = s.add(dial(a.port()));
  const int kept = s.add(dial(a.port()));
  ASSERT_TRUE(healthAnswered(kept));
  const int slowHeader = s.add(dial(a.port()));
  ASSERT_TRUE(sendAll(slowHeader, "GET /healthz HTTP/1.1\r\nHost: x\r\n"));
  const int steadyBody = s.add(dial(a.port()));
  ASSERT_TRUE(
      sendAll(steadyBody, "POST /v1/publish HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n"));

  // The slow header keeps sending, a byte every 200 ms; the body too, which its deadline
  // (between two reads) allows, though the whole takes longer than any deadline.
  bool bodySent = true;
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(milliseconds(200));
    sendAll(slowHeader, "X");
    bodySent = bodySent && sendAll(steadyBody, "x");
  }
  EXPECT_TRUE(bodySent);
  Drained answer = drain(steadyBody, 5000);
  EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 400 ")) << answer.bytes;  // not JSON

  EXPECT_TRUE(closedWithin(silent, 10000)) << "no request within the header deadline";
  EXPECT_TRUE(closedWithin(kept, 10000)) << "kept alive past the idle deadline";
  EXPECT_TRUE(closedWithin(slowHeader, 10000)) << "header sent for longer than its deadline";
  EXPECT_EQ(a.sanitizerReport(), "");
}

TEST(Deadlines, ZeroWaitsWithoutEnd) {
  Agent a({.env = {{"HTTP_HEADER_TIMEOUT", "0"}, {"HTTP_IDLE_TIMEOUT", "0"}}});
  ASSERT_TRUE(a.start()) << a.stderrText();
  Sockets s;
  const int silent = s.add(dial(a.port()));
  const int kept = s.add(dial(a.port()));
  ASSERT_TRUE(healthAnswered(kept));
  EXPECT_FALSE(closedWithin(silent, 2500));
  EXPECT_FALSE(closedWithin(kept, 10));
  EXPECT_TRUE(healthAnswered(silent));
  EXPECT_TRUE(healthAnswered(kept));
}

// A client that never reads a large answer is cut off once no write has made progress for
// HTTP_WRITE_TIMEOUT; one that reads slowly, but reads, gets all of it.
TEST(Deadlines, ClientThatNeverReadsIsClosed) {
  Agent a({.env = {{"HTTP_WRITE_TIMEOUT", "1"}},
           .manifest = largeManifest(20000),
           .writeManifest = true});
  ASSERT_TRUE(a.start()) << a.stderrText();
  const size_t size = a.get("/v1/manifest").body.size();
  ASSERT_GT(size, 16u << 20);

  auto ask = [&] {
    int fd = dial(a.port());
    EXPECT_TRUE(sendAll(fd, "GET /v1/manifest HTTP/1.1\r\nHost: x\r\n\r\n"));
    return fd;
  };
  Sockets s;
  const int stalled = s.add(ask());
  // About 4 MB a second: the server's writes go on making progress.
  const int slow = s.add(ask());
  size_t slowBytes = 0;
  bool slowClosed = false;
  std::vector<char> buf(1 << 20);
  for (auto end = Clock::now() + milliseconds(60000);
       slowBytes <= size && !slowClosed && Clock::now() < end;) {
    for (size_t got = 0; got < buf.size() && !slowClosed;) {
      pollfd p{slow, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      ssize_t n = ::recv(slow, buf.data(), buf.size() - got, 0);
      slowClosed = n <= 0;
      if (n > 0) got += static_cast<size_t>(n), slowBytes += static_cast<size_t>(n);
    }
    std::this_thread::sleep_for(milliseconds(250));
  }
  EXPECT_GT(slowBytes, size) << "the slow reader lost its answer";

  Drained cut = drain(stalled, 20000);
  EXPECT_TRUE(cut.closed);
  EXPECT_LT(cut.bytes.size(), size) << "the answer went out whole to a client that never read";
  EXPECT_EQ(a.sanitizerReport(), "");
}

TEST(Limits, ConnectionsPastTheLimitDoNotStopThoseServed) {
  Agent a({.env = {{"HTTP_MAX_CONNECTIONS", "50"}}});
  ASSERT_TRUE(a.start()) << a.stderrText();
  Sockets s;
  std::vector<int> served;
  for (int i = 0; i < 50; ++i) {
    served.push_back(s.add(dial(a.port())));
    ASSERT_TRUE(healthAnswered(served.back())) << i;
  }
  const int extra = s.add(dial(a.port()));
  sendAll(extra, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  Drained refused = drain(extra, 5000);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.bytes, "");
  for (int fd : served) EXPECT_TRUE(healthAnswered(fd));

  // Once one of the fifty ends, a new connection is served (the server notices the end a
  // moment later).
  ::close(served[0]);
  s.fds.erase(s.fds.begin());
  bool later = false;
  for (int attempt = 0; attempt < 100 && !later; ++attempt) {
    int fd = dial(a.port());
    later = healthAnswered(fd);
    ::close(fd);
    if (!later) std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(later);
  EXPECT_NE(a.stderrText().find("connection limit of 50 reached"), std::string::npos);
  EXPECT_EQ(a.sanitizerReport(), "");
}

// A chunk's size line that never ends is refused once it outgrows the read buffer's cap,
// instead of being buffered (and rescanned) without bound.
TEST(Limits, EndlessChunkLineIsRefused) {
  Agent a;
  ASSERT_TRUE(a.start()) << a.stderrText();
  Sockets s;
  const int fd = s.add(dial(a.port()));
  ASSERT_TRUE(
      sendAll(fd, "POST /v1/publish HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;"));
  for (int i = 0; i < 64 && sendAll(fd, std::string(16 * 1024, 'x')); ++i) {
  }
  Drained d = drain(fd, 10000);
  EXPECT_TRUE(d.bytes.starts_with("HTTP/1.1 400 ")) << d.bytes;
  EXPECT_TRUE(d.closed);
  EXPECT_EQ(a.get("/healthz").status, 204);
}

// With too few descriptors for every client, accepting pauses; the connections held are
// served, and the waiting ones are accepted as soon as descriptors are free again.
TEST(Limits, AcceptSurvivesRunningOutOfDescriptors) {
  Agent a({.env = {{"HTTP_MAX_CONNECTIONS", "0"}}, .descriptorLimit = 128});
  ASSERT_TRUE(a.start()) << a.stderrText();
  Sockets s;
  for (int i = 0; i < 200; ++i) {
    int fd = s.add(dial(a.port()));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Every connection is held open until the service has run out: freeing some earlier lets a
  // slow service keep up and never reach the limit.
  EXPECT_TRUE(support::eventually(
      [&] { return a.stderrText().find("accept: too many open files") != std::string::npos; },
      30000))
      << a.stderrText();
  size_t answered = 0;
  std::vector<bool> done(s.fds.size());
  for (auto end = Clock::now() + milliseconds(60000);
       answered < s.fds.size() && Clock::now() < end;) {
    for (size_t i = 0; i < s.fds.size(); ++i) {
      if (done[i]) continue;
      char buf[4096];
      ssize_t n = ::recv(s.fds[i], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) continue;
      EXPECT_TRUE(std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 204 "));
      done[i] = true;
      ++answered;
      ::shutdown(s.fds[i], SHUT_WR);  // the server ends the connection and frees its descriptor
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(answered, s.fds.size());
  EXPECT_EQ(a.get("/healthz").status, 204);
}

TEST(Stop, SigtermDuringAPublishAnswersItAndExitsZero) {
  Agent a({.manifest = largeManifest(20000), .writeManifest = true});
  ASSERT_TRUE(a.start()) << a.stderrText();
  Sockets s;
  const int idle = s.add(dial(a.port()));
  ASSERT_TRUE(healthAnswered(idle));
  // The publish is under way (its body half sent) when the signal comes.
  const std::string body = kPublish;
  const int publish = s.add(dial(a.port()));
  ASSERT_TRUE(sendAll(publish, "POST /v1/publish HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" +
                                   body.substr(0, body.size() / 2)));
  ASSERT_TRUE(support::eventually([&] { return support::peerHasRead(publish); }));
  ASSERT_EQ(::kill(a.pid(), SIGTERM), 0);
  EXPECT_TRUE(closedWithin(idle, 5000)) << "an idle connection outlived the stop";
  ASSERT_TRUE(sendAll(publish, body.substr(body.size() / 2)));
  Drained answer = drain(publish, 20000);
  EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 200 ")) << answer.bytes.substr(0, 300);
  EXPECT_NE(answer.bytes.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(answer.closed);
  // Answered after its write, not caught up by the store on the way out.
  EXPECT_NE(a.manifestFile().find("\"99.9.9\""), std::string::npos);
  EXPECT_EQ(a.wait(20000), 0) << a.stderrText();
  EXPECT_NE(a.stderrText().find("SIGTERM: stopping"), std::string::npos);
  EXPECT_EQ(a.stderrText().find("after SHUTDOWN_TIMEOUT"), std::string::npos) << a.stderrText();

  EXPECT_EQ(a.sanitizerReport(), "");
  ASSERT_TRUE(a.start()) << a.stderrText();
  EXPECT_EQ(answeredVersion(a.get(kPublished).body), 99);
}

// The stop with idle connections is prompt; one mid-request holds it until SHUTDOWN_TIMEOUT
// and no longer; SHUTDOWN_TIMEOUT=0 leaves the signal its default action.
TEST(Stop, ExitsOnceIdleOrAfterTheShutdownTimeout) {
  struct Case {
    const char* timeout;
    bool midRequest;
    int status;
  } cases[] = {{"60", false, 0}, {"2", true, 0}, {"0", false, 128 + SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("SHUTDOWN_TIMEOUT=") + c.timeout);
    Agent a({.env = {{"SHUTDOWN_TIMEOUT", c.timeout}}});
    ASSERT_TRUE(a.start()) << a.stderrText();
    Sockets s;
    for (int i = 0; i < 100; ++i) {
      int fd = s.add(dial(a.port()));
      if (i % 2 == 0) {
        ASSERT_TRUE(healthAnswered(fd));
      }
    }
    if (c.midRequest) sendAll(s.add(dial(a.port())), "GET /healthz HTTP/1.1\r\nHo");
    std::this_thread::sleep_for(milliseconds(100));
    ASSERT_EQ(::kill(a.pid(), SIGTERM), 0);
    // Well within the 60 s: the idle connections do not hold the stop.
    EXPECT_EQ(a.wait(20000), c.status) << a.stderrText();
    for (int fd : s.fds) EXPECT_TRUE(closedWithin(fd, 1000));
    EXPECT_EQ(a.sanitizerReport(), "");
  }
}

// The service is built as this test is; a sanitizer's shadow memory multiplies its footprint,
// and the bounds on it with it. A sanitizer also brings its own allocator, which keeps what
// was freed, and slows every request: memory given back and latency are checked in the plain
// build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kMemoryScale = 4;
constexpr bool kPlainBuild = false;
#else
constexpr long kMemoryScale = 1;
constexpr bool kPlainBuild = true;
#endif

// 4,000 connections each send 16 KB of a header and stop; 4,000 more ask once and idle.
// Memory stays bounded, a well-behaved client is served promptly all along, the server
// closes every one of them by itself, and its memory comes back afterwards.
TEST(Flood, SlowAndIdleConnectionsAreBoundedAndClosed) {
  constexpr int kSlow = 4000, kIdle = 4000;
  ASSERT_TRUE(allowDescriptors(kSlow + kIdle + 1024));
  Agent a({.env = {{"HTTP_HEADER_TIMEOUT", "5"}, {"HTTP_IDLE_TIMEOUT", "8"}}});
  ASSERT_TRUE(a.start()) << a.stderrText();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(a.get("/v1/channels").status, 200);
  const long before = residentKiB(a.pid());

  std::atomic<bool> stop{false};
  std::vector<double> latencies;  // milliseconds
  int errors = 0;
  std::thread client([&] {
    Connection c(a.port());
    while (!stop) {
      auto t0 = Clock::now();
      c.send("GET /v1/channels HTTP/1.1\r\nHost: x\r\n\r\n");
      auto r = c.read();
      if (!r || r->status != 200) {
        ++errors;
        break;
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      std::this_thread::sleep_for(milliseconds(2));
    }
  });

  Sockets s;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = s.add(dial(a.port()));
    ASSERT_TRUE(healthAnswered(fd)) << i;
  }
  const std::string header =
      "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(16 * 1024, 'p');
  for (int i = 0; i < kSlow; ++i) ASSERT_TRUE(sendAll(s.add(dial(a.port())), header)) << i;

  // Every connection ends by the server's doing; memory is sampled meanwhile.
  long peak = residentKiB(a.pid());
  size_t closed = 0;
  std::vector<bool> ended(s.fds.size());
  for (auto end = Clock::now() + milliseconds(60000);
       closed < s.fds.size() && Clock::now() < end;) {
    peak = std::max(peak, residentKiB(a.pid()));
    std::vector<pollfd> polls;
    std::vector<size_t> which;
    for (size_t i = 0; i < s.fds.size(); ++i) {
      if (ended[i]) continue;
      polls.push_back({s.fds[i], POLLIN, 0});
      which.push_back(i);
    }
    if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (size_t k = 0; k < polls.size(); ++k) {
      if (polls[k].revents == 0) continue;
      char buf[4096];
      if (::recv(polls[k].fd, buf, sizeof buf, 0) > 0) continue;
      ended[which[k]] = true;
      ++closed;
    }
  }
  stop = true;
  client.join();
  EXPECT_EQ(closed, s.fds.size()) << "connections the server left open";
  EXPECT_EQ(errors, 0);
  EXPECT_LT(peak, 256L * 1024 * kMemoryScale) << "KiB resident at the peak";

  ASSERT_FALSE(latencies.empty());
  std::sort(latencies.begin(), latencies.end());
  const double p99 = latencies[latencies.size() * 99 / 100];
  std::printf(
      "resident KiB: %ld before, %ld at the peak; well-behaved client: %zu answers, "
      "p99 %.2f ms\n",
      before, peak, latencies.size(), p99);
  // Reported, not asserted: a time depends on the machine's load (bench/flood measures it).
  RecordProperty("well_behaved_p99_us", static_cast<int>(p99 * 1000));

  // Memory goes back once the connections are gone (it is given back within seconds).
  const long bound = 2 * before + 16 * 1024;
  long after = 0;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(milliseconds(200));
    after = residentKiB(a.pid());
    if (after <= bound) break;
  }
  std::printf("resident KiB after: %ld\n", after);
  if (kPlainBuild) {
    EXPECT_LE(after, bound);
  }
  EXPECT_LT(openSockets(a.pid()), 10u);
  EXPECT_EQ(a.sanitizerReport(), "");
}

// What a command printed on its standard output, with terminal colour codes taken out.
std::string commandOutput(const std::string& command) {
  const std::string out = support::runShell(command, false).out;
  std::string plain;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\x1b') {
      while (i < out.size() && !std::isalpha(static_cast<unsigned char>(out[i]))) ++i;
      continue;
    }
    plain += out[i];
  }
  return plain;
}

// Debian's slowhttptest, slow headers and slow bodies at once against small deadlines: the
// service closes every connection by itself and its probe is answered all along.
TEST(SlowClients, SlowhttptestFindsEveryConnectionClosed) {
  if (std::system("command -v slowhttptest >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "slowhttptest is not installed (scripts/install-deps test)";
  }
  Agent a({.env = {{"HTTP_HEADER_TIMEOUT", "3"}, {"HTTP_BODY_TIMEOUT", "2"}}});
  ASSERT_TRUE(a.start()) << a.stderrText();
  const std::string base = "timeout 60 slowhttptest -c 300 -r 150 -l 20 -p 3 -u http://127.0.0.1:" +
                           std::to_string(a.port());
  std::string headers, bodies;
  std::thread slowBodies(
      [&] { bodies = commandOutput(base + "/v1/publish -B -i 5 -s 8192 2>&1"); });
  headers = commandOutput(base + "/healthz -H -i 1 2>&1");
  slowBodies.join();
  for (const std::string* out : {&headers, &bodies}) {
    size_t summary = out->rfind("slow HTTP test status");
    ASSERT_NE(summary, std::string::npos) << *out;
    std::printf("%s\n", out->substr(summary).c_str());
    EXPECT_NE(out->find("Exit status: No open connections left"), std::string::npos)
        << out->substr(summary);
    EXPECT_EQ(out->find("service available:   NO"), std::string::npos) << *out;
  }
  EXPECT_EQ(a.get("/healthz").status, 204);
  EXPECT_EQ(a.sanitizerReport(), "");
}

TEST(Settings, ABadValueIsFatalAndNamed) {
  for (const char* name :
       {"HTTP_HEADER_TIMEOUT", "HTTP_BODY_TIMEOUT", "HTTP_IDLE_TIMEOUT", "HTTP_WRITE_TIMEOUT",
        "HTTP_MAX_CONNECTIONS", "SHUTDOWN_TIMEOUT", "ANSWER_CACHE_MB"}) {
    for (const char* value : {"-1", "1.5", "ten", "12s", "99999999999999999999999"}) {
      SCOPED_TRACE(std::string(name) + "=" + value);
      Agent a({.env = {{name, value}}});
      EXPECT_FALSE(a.start());
      EXPECT_EQ(a.wait(), 1);
      EXPECT_NE(a.stderrText().find(name), std::string::npos) << a.stderrText();
    }
  }
}

// With HTTP_PIN_THREADS=1 each serving thread is bound to a CPU of its own, one per CPU of the
// service's mask, and look-ups are answered as without it; another value is fatal and named.
TEST(Settings, PinnedThreadsTakeOneCpuEach) {
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  const int cpus = CPU_COUNT(&mask);
  if (cpus < 2) GTEST_SKIP() << "one CPU: every thread is bound to it anyway";
  Agent a({.env = {{"HTTP_PIN_THREADS", "1"}}});
  ASSERT_TRUE(a.start());
  EXPECT_EQ(a.get("/v1/manifest").status, 200);
  std::vector<std::string> bound;  // the single CPU of each thread bound to one
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(a.pid()) + "/task")) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("Cpus_allowed_list:")) continue;
      std::string list = line.substr(line.find_first_not_of(" \t", 18));
      if (list.find_first_of(",-") == std::string::npos) bound.push_back(list);
    }
  }
  std::sort(bound.begin(), bound.end());
  EXPECT_EQ(bound.size(), static_cast<size_t>(cpus));
  EXPECT_EQ(std::adjacent_find(bound.begin(), bound.end()), bound.end()) << "two on one CPU";
  EXPECT_NE(a.stderrText().find(std::to_string(cpus) + " serving threads, one per CPU"),
            std::string::npos)
      << a.stderrText();

  Agent bad({.env = {{"HTTP_PIN_THREADS", "yes"}}});
  EXPECT_FALSE(bad.start());
  EXPECT_EQ(bad.wait(), 1);
  EXPECT_NE(bad.stderrText().find("HTTP_PIN_THREADS: invalid value \"yes\" (want 0 or 1)"),
            std::string::npos)
      << bad.stderrText();
}

// Makes io_uring_setup fail with EPERM in this process and the services it starts from now
// on, as a container's seccomp profile does. (ctest runs each test in a process of its own.)
bool refuseIoUring() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// HTTP_IO picks the serving loop at start-up: epoll by default, without a word; uring says
// so, or, where the kernel refuses io_uring, why it serves on epoll instead; both answer.
TEST(Settings, ServingLoopChosenAtStartUp) {
  Agent plain({.env = {{"HTTP_IO", "epoll"}}});
  ASSERT_TRUE(plain.start());
  EXPECT_EQ(plain.get("/v1/manifest").status, 200);
  EXPECT_EQ(plain.stderrText().find("serving on"), std::string::npos) << plain.stderrText();

  Agent bad({.env = {{"HTTP_IO", "io_uring"}}});
  EXPECT_FALSE(bad.start());
  EXPECT_EQ(bad.wait(), 1);
  EXPECT_NE(bad.stderrText().find("HTTP_IO: invalid value \"io_uring\" (want epoll or uring)"),
            std::string::npos)
      << bad.stderrText();

  Agent ring({.env = {{"HTTP_IO", "uring"}}});
  ASSERT_TRUE(ring.start());
  EXPECT_EQ(ring.get("/v1/manifest").status, 200);
  const bool onRing = ring.stderrText().find("serving on io_uring, ") != std::string::npos;
  EXPECT_TRUE(onRing || ring.stderrText().find(": serving on epoll") != std::string::npos)
      << ring.stderrText();

  ASSERT_TRUE(refuseIoUring());
  Agent refused({.env = {{"HTTP_IO", "uring"}}});
  ASSERT_TRUE(refused.start());
  EXPECT_EQ(refused.get("/v1/manifest").status, 200);
  EXPECT_NE(refused.stderrText().find("io_uring_setup: operation not permitted: serving on epoll"),
            std::string::npos)
      << refused.stderrText();
}

}  // namespace
}  // namespace itest
