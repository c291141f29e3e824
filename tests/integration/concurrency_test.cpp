// Many threads publishing, creating products, changing configuration and reading at once:
// in process through the route table, and against the real binary. Every answer is checked
// while it runs and the whole state afterwards. Built with ThreadSanitizer, these are the
// tests that look for data races.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "api/server.h"
#include "harness.h"
#include "json/reader.h"
#include "store/records_json.h"
#include "store/store.h"
#include "store_state.h"

namespace itest {
namespace {

namespace fs = std::filesystem;

// Both tests hand runClients a factory of calls, one leading straight to a router over a store,
// the other to HTTP connections to a started service, so the same load and checks run over either.
// Writers do a fixed amount of work while readers loop until the writers are joined. Each
// publisher has its own branch, each creator its own product names, and one thread alone changes
// the configuration, so the end state does not depend on how the threads interleave.
// expectFinalState computes it from these constants, and each test then compares it with the
// manifest file.
constexpr int kPublishers = 4, kSlots = 3, kVersions = 12;
constexpr int kCreators = 2, kProductsEach = 10;
constexpr int kConfigChanges = 15;
constexpr int kReaders = 4;

// Needs a name for each slot: raising kSlots alone would leave a null pointer at the end, which
// publishBody would append to a string.
const char* const kOses[kSlots] = {"linux", "windows", "macos"};
// A product name that no product bears gives the whole manifest.
constexpr char kWholeManifest[] = "/v1/manifest?product=-none-";

std::string branchOf(int publisher) { return "p" + std::to_string(publisher) + ".x"; }
std::string productName(int creator, int k) {
  return "made-" + std::to_string(creator) + "-" + std::to_string(k);
}
std::string channelOf(int k) { return k % 2 == 0 ? "beta" : "rc"; }

// The version is also the asset's size, so a stored release that mixes two publishes can be told:
// version 7 must come with size 7. Values go in unescaped and must need no JSON escaping.
std::string publishBody(int publisher, int slot, int version) {
  return R"({"product":"P","branch":")" + branchOf(publisher) +
         R"(","channel":"stable","arch":"arm64","bit":"64","os":")" + kOses[slot] +
         R"(","release":{"version":")" + std::to_string(version) +
         R"(","released_at":"2025-10-15T12:34:56.25-03:00","assets":[{"url":"https://x/)" +
         std::to_string(version) + R"(","sha256":"ab","size_bytes":)" + std::to_string(version) +
         "}]}}";
}

// Must name the same product, branch, channel, arch, bit and os as publishBody, or the read-back
// looks in another slot.
std::string latestPath(int publisher, int slot) {
  return "/v1/latest/P/" + branchOf(publisher) + "/stable/arm64/64/" + kOses[slot];
}

// One request and its answer, whatever carries them.
struct Answer {
  // Zero is no HTTP status, so a call that got no answer at all fails the status checks.
  int status = 0;
  std::string body;
};
using Call = std::function<Answer(const std::string& method, const std::string& target,
                                  const std::string& body)>;

// Runs every kind of client at once through call, checking each answer, and returns the
// faults seen (empty when there were none).
std::vector<std::string> runClients(const std::function<Call()>& makeCall) {
  std::mutex mu;
  std::vector<std::string> faults;
  // Called from many threads, hence the lock. Faults past the twentieth are dropped, so the count
  // the tests print stops at 20.
  auto fault = [&](std::string what) {
    std::lock_guard lock(mu);
    if (faults.size() < 20) faults.push_back(std::move(what));
  };
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;

  for (int p = 0; p < kPublishers; ++p)
    threads.emplace_back([&, p] {
      // Made inside the thread, so that each client has a Call of its own; makeCall itself
      // therefore runs in several threads at once.
      Call call = makeCall();
      // Each slot sees its versions in rising order from one thread, which is why kVersions is
      // what remains at the end.
      for (int v = 1; v <= kVersions; ++v)
        for (int s = 0; s < kSlots; ++s) {
          Answer a = call("POST", "/v1/publish", publishBody(p, s, v));
          if (a.status != 200) fault("publish " + std::to_string(a.status) + " " + a.body);
          // A publisher reads its own write back at once.
          Answer got = call("GET", latestPath(p, s), "");
          // Equality can be asked for because no other thread writes to this branch; an older
          // version here means the write was not yet visible.
          if (got.status != 200 || answeredVersion(got.body) != v)
            fault("read-back " + std::to_string(got.status) + " " + got.body);
        }
    });
  for (int c = 0; c < kCreators; ++c)
    threads.emplace_back([&, c] {
      Call call = makeCall();
      for (int k = 0; k < kProductsEach; ++k) {
        Answer a =
            call("POST", "/v1/products",
                 R"({"product":")" + productName(c, k) + R"(","default_branch":"b)" +
                     std::to_string(k) + R"(","default_channel":")" + channelOf(k) + R"("})");
        if (a.status != 200) fault("product " + std::to_string(a.status) + " " + a.body);
      }
    });
  threads.emplace_back([&] {
    Call call = makeCall();
    for (int k = 0; k < kConfigChanges; ++k) {
      // The branch named may have no release yet, as its publisher runs independently; the change
      // must be accepted all the same.
      Answer a = call("POST", "/v1/config?product=P",
                      R"({"default_branch":")" + branchOf(k % kPublishers) + R"("})");
      Answer b = call("POST", "/v1/config",
                      R"({"Vendor":"V)" + std::to_string(k) + R"(","DefaultProduct":"P"})");
      if (a.status != 200 || b.status != 200)
        fault("config " + std::to_string(a.status) + " " + std::to_string(b.status));
    }
  });
  // Taken before the readers are added: 4 publishers, 2 creators and 1 configuration thread make
  // 7, so threads[0] to threads[6] are the writers.
  const size_t writers = threads.size();

  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&] {
      Call call = makeCall();
      size_t productsSeen = 0;
      for (int round = 0; writing.load() && round < 10000; ++round) {
        // The manifest only grows: a reader never sees fewer products than before.
        Answer m = call("GET", kWholeManifest, "");
        store::MultiManifest whole;
        if (m.status != 200 || !store::fromJSON(m.body, whole, false) || !whole.Products) {
          fault("manifest " + std::to_string(m.status) + " " + m.body.substr(0, 200));
        } else {
          // The count is this reader's own, from one answer to its next. It follows a drop
          // downwards, so one drop is reported once.
          if (whole.Products->size() < productsSeen) fault("products shrank");
          productsSeen = whole.Products->size();
        }
        // The query form takes the default branch, which the config thread moves between
        // the publishers' branches; the answer is that branch's release or not yet there.
        Answer l = call(
            "GET",
            "/v1/latest?product=P&arch=arm64&bit=64&os=" + std::string(kOses[round % kSlots]), "");
        if (l.status != 200 && l.status != 404 && l.status != 400)
          fault("latest " + std::to_string(l.status) + " " + l.body);
        // Which branch and version answers depends on timing, so anything from 1, the first
        // version published, is accepted.
        if (l.status == 200 && answeredVersion(l.body) < 1) fault("latest body " + l.body);
        for (const char* target :
             {"/v1/products", "/v1/values?product=P", "/v1/branches", "/v1/channels"}) {
          Answer a = call("GET", target, "");
          if (a.status != 200 || !json::parse(a.body))
            fault(std::string(target) + " " + std::to_string(a.status) + " " + a.body);
        }
      }
    });

  for (size_t i = 0; i < writers; ++i) threads[i].join();
  // Cleared only after the writers are joined, so reading goes on under the whole write load.
  // Joining the readers first would keep them looping up to their round limit.
  writing = false;
  for (size_t i = writers; i < threads.size(); ++i) threads[i].join();
  return faults;
}

// The state after the run: every slot holds its last version, every product was created
// with its defaults, the configuration holds the last change.
void expectFinalState(const store::MultiManifest& m) {
  // A failed ASSERT leaves only this function; the calling test goes on.
  ASSERT_TRUE(m.Products);
  const auto& p = m.Products->at("P");
  ASSERT_TRUE(p);
  for (int pub = 0; pub < kPublishers; ++pub)
    for (int s = 0; s < kSlots; ++s) {
      const store::Release& r =
          p->Releases->at(branchOf(pub))->at("stable")->at("arm64")->at("64")->at(kOses[s]);
      EXPECT_EQ(r.Version, std::to_string(kVersions));
      EXPECT_EQ(r.Assets->at(0).Size, kVersions);
    }
  for (int c = 0; c < kCreators; ++c)
    for (int k = 0; k < kProductsEach; ++k) {
      const auto& made = m.Products->at(productName(c, k));
      ASSERT_TRUE(made);
      EXPECT_EQ(made->DefaultBranch, "b" + std::to_string(k));
      EXPECT_EQ(made->DefaultChannel, channelOf(k));
    }
  // P and the 2 * 10 made products give 21. The loop above proves that those exist, this that
  // there are no others.
  EXPECT_EQ(m.Products->size(), 1u + kCreators * kProductsEach);
  // The last change has k = 14, and 14 % 4 = 2, so the branch is p2.x and the vendor below V14.
  EXPECT_EQ(p->DefaultBranch, branchOf((kConfigChanges - 1) % kPublishers));
  EXPECT_EQ(m.Vendor, "V" + std::to_string(kConfigChanges - 1));
  EXPECT_EQ(m.DefaultProduct, "P");
}

TEST(Concurrency, InProcessThroughTheRouteTable) {
  const support::TempDir dir("concurrency-test");
  const std::string path = dir / "data/manifest.json";
  {
    store::Store st(path, "V", "P");
    const api::Server server(st, "");
    const http::Router router = server.routes();
    auto makeCall = [&]() -> Call {
      return [&](const std::string& method, const std::string& target, const std::string& body) {
        http::Request r;
        r.method = method;
        r.target = target;
        const size_t q = target.find('?');
        // Without a query q is npos, and substr then takes the whole target.
        // "/v1/latest?product=P" splits into "/v1/latest" and "product=P".
        r.path = std::string_view(target).substr(0, q);
        r.rawQuery = q == std::string::npos ? "" : std::string_view(target).substr(q + 1);
        r.body = body;
        http::Response w;
        router.serve(r, w);
        // Comes before status and content are read, so that the Answer is taken from the finished
        // response.
        http::finishDeferred(w);
        return Answer{w.status, std::string(w.content())};
      };
    };
    auto faults = runClients(makeCall);
    // The message is evaluated only on failure, so front() is not called on an empty vector.
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();

    const store::MultiManifest inMemory = support::recordsOf(*st.snapshot());
    expectFinalState(inMemory);
    store::MultiManifest inFile;
    // Read while the store is still open: the file must already hold every answered write, without
    // help from the store's destruction.
    ASSERT_TRUE(store::fromJSON(readFile(path), inFile, false));
    EXPECT_EQ(inFile, inMemory);
  }
}

TEST(Concurrency, RealServiceUnderManyClients) {
  Agent::Options o;
  o.env = {{"APP_PRODUCT", "P"}};
  Agent a(o);
  ASSERT_TRUE(a.start()) << a.stderrText();
  auto makeCall = [&]() -> Call {
    // One keep-alive connection per client thread, opened again if the service closes it.
    auto conn = std::make_shared<std::unique_ptr<Connection>>();
    // std::function needs a callable that can be copied, which a unique_ptr captured by value
    // would prevent; through the shared_ptr, copies use the same connection.
    return
        [&a, conn](const std::string& method, const std::string& target, const std::string& body) {
          // A kept connection may turn out closed only when the answer is read; the second attempt
          // then sends the same request on a new one.
          for (int attempt = 0; attempt < 2; ++attempt) {
            if (!*conn || !(*conn)->ok()) *conn = std::make_unique<Connection>(a.port());
            std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\n";
            if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
            (*conn)->send(req + "\r\n" + body);
            if (auto r = (*conn)->read()) return Answer{r->status, r->body};
            conn->reset();
          }
          // Both attempts failed: status 0 makes the caller record a fault.
          return Answer{};
        };
  };
  auto faults = runClients(makeCall);
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();

  Response whole = a.get(kWholeManifest);
  ASSERT_EQ(whole.status, 200);
  store::MultiManifest served, inFile;
  ASSERT_TRUE(store::fromJSON(whole.body, served, false));
  expectFinalState(served);
  ASSERT_TRUE(store::fromJSON(a.manifestFile(), inFile, false));
  EXPECT_EQ(inFile, served);
  // Fails on a sanitizer's finding even if every answer and the end state were right.
  EXPECT_EQ(a.sanitizerReport(), "");
}

}  // namespace
}  // namespace itest
