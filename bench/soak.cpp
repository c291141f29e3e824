// Soak: a bounded load run against the real binary, started here on a loopback port with
// its own directory. Client threads look releases up on keep-alive connections while one
// thread keeps publishing new versions into a set of slots and another keeps moving the
// product's default branch and the vendor. Every answer is checked:
//   - a look-up by path answers a version between the last one answered 200 before the
//     look-up was sent and the last one sent before its answer came, with exactly the body
//     of that version;
//   - a look-up by query (default branch) answers, byte for byte, the release of one of the
//     branches the default moves between;
//   - every publish and configuration change is answered 200.
// Prints the counts, the rates, publish latencies and the service's resident memory before
// and after; exits 1 when any answer was an error or wrong.
//
// Usage: soak [seconds=60] [clients=64]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "store/records_json.h"

namespace {

using Clock = std::chrono::steady_clock;
using itest::Agent;
using itest::answeredVersion;
using itest::Connection;
using itest::residentKiB;

constexpr int kSlots = 16;           // slots that publishes keep replacing
constexpr int kDefaultBranches = 4;  // branches the default moves between, published once
constexpr char kProduct[] = "P";

// Built piece by piece: GCC 12 warns falsely (-Wrestrict) on "s" + std::to_string(...).
std::string branchName(char prefix, int n) {
  std::string b(1, prefix);
  b += std::to_string(n);
  b += ".x";
  return b;
}
std::string slotBranch(int slot) { return branchName('s', slot); }
std::string defaultBranch(int k) { return branchName('d', k); }

// The release published as version v of a branch; the same every time it is built.
std::string publishBody(const std::string& branch, int v) {
  return std::string(R"({"product":")") + kProduct + R"(","branch":")" + branch +
         R"(","channel":"stable","arch":"amd64","bit":"64","os":"linux","release":{"version":")" +
         std::to_string(v) + R"(","build":"b)" + std::to_string(v * 7) +
         R"(","released_at":"2025-10-15T12:34:56.)" + std::to_string(100 + v % 900) +
         R"(+02:00","notes_url":"https://example.com/notes/)" + std::to_string(v) +
         R"(","assets":[{"url":"https://example.com/)" + branch + "/" + std::to_string(v) +
         R"(.zip","sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","size_bytes":)" +
         std::to_string(1000 + v) + R"(}],"meta":{"k":"v"}}})";
}

// The answer of a look-up that finds version v of branch: the service's own record of the
// publish above, written as the latest-release answer.
std::string expectedAnswer(const std::string& branch, int v) {
  store::PublishRequest req;
  if (!store::fromJSON(publishBody(branch, v), req, true)) std::abort();
  req.Release.ChannelHint = req.Channel;
  std::string answer;
  json::Writer w(answer, false);
  store::writeLatest(w, kProduct, req.Branch, req.Channel, req.Arch, req.Bit, req.OS, req.Release);
  return answer;
}

// A keep-alive client that opens its connection again when it is lost.
class Client {
 public:
  explicit Client(int port) : port_(port) {}
  std::optional<itest::Response> call(const std::string& method, const std::string& target,
                                      const std::string& body = "") {
    if (!c_ || !c_->ok()) c_ = std::make_unique<Connection>(port_);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: soak\r\n";
    if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    c_->send(req + "\r\n" + body);
    auto r = c_->read(false, 30000);
    if (!r) c_.reset();
    return r;
  }

 private:
  int port_;
  std::unique_ptr<Connection> c_;
};

struct Counters {
  std::atomic<long> lookups{0}, queryLookups{0}, publishes{0}, configChanges{0};
  std::atomic<long> errors{0}, wrong{0};
  std::mutex mu;  // guards firstProblem
  std::string firstProblem;

  void problem(std::atomic<long>& counter, const std::string& what) {
    counter++;
    std::lock_guard lock(mu);
    if (firstProblem.empty()) firstProblem = what;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 64;
  if (seconds <= 0 || clients <= 0) {
    std::fprintf(stderr, "usage: soak [seconds=60] [clients=64]\n");
    return 2;
  }

  Agent::Options opts;
  opts.env = {{"APP_PRODUCT", kProduct}};
  Agent agent(opts);
  if (!agent.start()) {
    std::fprintf(stderr, "the service did not start: %s\n", agent.stderrText().c_str());
    return 1;
  }
  const int port = agent.port();

  // Every slot and every default branch holds version 1 before the look-ups start.
  std::vector<std::atomic<int>> acked(kSlots), attempted(kSlots);
  {
    Client setup(port);
    for (int s = 0; s < kSlots; ++s) {
      auto r = setup.call("POST", "/v1/publish", publishBody(slotBranch(s), 1));
      if (!r || r->status != 200) return std::fprintf(stderr, "seeding failed\n"), 1;
      acked[s] = attempted[s] = 1;
    }
    for (int k = 0; k < kDefaultBranches; ++k) {
      auto r = setup.call("POST", "/v1/publish", publishBody(defaultBranch(k), 1));
      if (!r || r->status != 200) return std::fprintf(stderr, "seeding failed\n"), 1;
    }
    auto r = setup.call("POST", "/v1/config?product=P", R"({"default_branch":"d0.x"})");
    if (!r || r->status != 200) return std::fprintf(stderr, "seeding failed\n"), 1;
  }
  std::vector<std::string> defaultAnswers;
  for (int k = 0; k < kDefaultBranches; ++k)
    defaultAnswers.push_back(expectedAnswer(defaultBranch(k), 1));

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long rssBefore = residentKiB(agent.pid());
  std::printf("soak: %d s, %d clients, service pid %d, resident memory %ld KiB\n", seconds, clients,
              agent.pid(), rssBefore);
  std::fflush(stdout);

  Counters n;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(clients) + 2);

  std::vector<double> publishMs;  // written by the publisher only
  threads.emplace_back([&] {
    Client c(port);
    for (int i = 0; Clock::now() < deadline; ++i) {
      const int s = i % kSlots;
      const int v = attempted[s] + 1;
      attempted[s] = v;
      const auto start = Clock::now();
      auto r = c.call("POST", "/v1/publish", publishBody(slotBranch(s), v));
      publishMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (r && r->status == 200) {
        acked[s] = v;
        n.publishes++;
      } else {
        n.problem(n.errors,
                  "publish: " + (r ? std::to_string(r->status) + " " + r->body : "no answer"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  threads.emplace_back([&] {
    Client c(port);
    for (int k = 1; Clock::now() < deadline; ++k) {
      auto a = c.call("POST", "/v1/config?product=P",
                      R"({"default_branch":")" + defaultBranch(k % kDefaultBranches) + R"("})");
      auto b = c.call("POST", "/v1/config", R"({"Vendor":"Vendor )" + std::to_string(k) + R"("})");
      if (a && a->status == 200 && b && b->status == 200)
        n.configChanges += 2;
      else
        n.problem(n.errors, "config change not answered 200");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (int t = 0; t < clients; ++t)
    threads.emplace_back([&, t] {
      Client c(port);
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
      for (long i = 0; Clock::now() < deadline; ++i) {
        if (i % 10 == 9) {
          auto r = c.call("GET", "/v1/latest?product=P&arch=amd64&bit=64&os=linux");
          if (!r || r->status != 200) {
            n.problem(n.errors, "query look-up: " + (r ? std::to_string(r->status) : "no answer"));
            continue;
          }
          bool known = false;
          for (const auto& a : defaultAnswers) known = known || r->body == a;
          if (!known) n.problem(n.wrong, "query look-up answered " + r->body);
          n.queryLookups++;
          continue;
        }
        const int s = static_cast<int>(rng() % kSlots);
        const int lo = acked[s];
        auto r = c.call("GET", "/v1/latest/P/" + slotBranch(s) + "/stable/amd64/64/linux");
        const int hi = attempted[s];
        if (!r || r->status != 200) {
          n.problem(n.errors,
                    "look-up: " + (r ? std::to_string(r->status) + " " + r->body : "no answer"));
          continue;
        }
        const int v = answeredVersion(r->body);
        if (v < lo || v > hi || r->body != expectedAnswer(slotBranch(s), v))
          n.problem(n.wrong, "slot " + std::to_string(s) + " wanted " + std::to_string(lo) + ".." +
                                 std::to_string(hi) + ", answered " + r->body);
        n.lookups++;
      }
    });

  for (auto& t : threads) t.join();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rssAfter = residentKiB(agent.pid());

  std::sort(publishMs.begin(), publishMs.end());
  auto pct = [&](double p) {
    return publishMs.empty() ? 0.0 : publishMs[static_cast<size_t>(p * (publishMs.size() - 1))];
  };
  const long requests = n.lookups + n.queryLookups + n.publishes + n.configChanges;
  std::printf(
      "requests: %ld (%ld look-ups by path, %ld by query, %ld publishes, %ld config "
      "changes), %.0f per second\n",
      requests, n.lookups.load(), n.queryLookups.load(), n.publishes.load(), n.configChanges.load(),
      static_cast<double>(requests) / seconds);
  std::printf("publish latency under load: median %.2f ms, 99th percentile %.2f ms, max %.2f ms\n",
              pct(0.5), pct(0.99), pct(1.0));
  std::printf("errors: %ld, wrong answers: %ld\n", n.errors.load(), n.wrong.load());
  if (!n.firstProblem.empty()) std::printf("first problem: %s\n", n.firstProblem.c_str());
  std::printf("resident memory: %ld KiB before, %ld KiB after\n", rssBefore, rssAfter);
  const std::string report = agent.sanitizerReport();
  if (!report.empty()) std::printf("sanitizer report:\n%s\n", report.c_str());
  return n.errors == 0 && n.wrong == 0 && report.empty() ? 0 : 1;
}
