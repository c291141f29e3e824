// Crash safety against the real binary: SIGKILL at random moments while clients publish,
// and writes that fail (file-size limit, directory blocked by a plain file, failed rename).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "harness.h"
#include "store/records_json.h"

namespace itest {
namespace {

namespace fs = std::filesystem;

std::string publishBody(const std::string& branch, const std::string& os, int version,
                        const std::string& notes = "https://example.com/notes") {
  return R"({"product":"P","branch":")" + branch + R"(","channel":"stable","arch":"amd64",)" +
         R"("bit":"64","os":")" + os + R"(","release":{"version":")" + std::to_string(version) +
         R"(","released_at":"2025-10-15T12:34:56Z","notes_url":")" + notes +
         R"(","assets":[{"url":"https://example.com/a.zip","sha256":"ab12","size_bytes":7}]}})";
}

std::string latestPath(const std::string& branch, const std::string& os) {
  return "/v1/latest/P/" + branch + "/stable/amd64/64/" + os;
}

// The version the manifest holds in one slot of product P; -1 when it holds none.
int fileVersion(const store::MultiManifest& m, const std::string& branch, const std::string& os) {
  try {
    const auto& release =
        m.Products->at("P")->Releases->at(branch)->at("stable")->at("amd64")->at("64")->at(os);
    return std::atoi(release.Version.c_str());
  } catch (const std::exception&) {
    return -1;
  }
}

// Lets the client threads run while the service is up and counts their requests in flight,
// so that a restart (a fork) never happens while a client is inside a request.
class Gate {
 public:
  bool enter() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return up_ || stop_; });
    if (stop_) return false;
    ++inFlight_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu_);
    --inFlight_;
    cv_.notify_all();
  }
  void close() {
    std::unique_lock lock(mu_);
    up_ = false;
    cv_.wait(lock, [&] { return inFlight_ == 0; });
  }
  void open() {
    std::lock_guard lock(mu_);
    up_ = true;
    cv_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = true, stop_ = false;
  int inFlight_ = 0;
};

TEST(CrashSafety, SigkillAtRandomMomentsLosesNoAnsweredPublish) {
  constexpr int kClients = 4, kSlotsPerClient = 5, kKills = 40;
  const std::vector<std::string> oses = {"linux", "windows", "macos", "freebsd", "linux"};
  Agent a;
  ASSERT_TRUE(a.start()) << a.stderrText();

  struct SlotState {
    std::string branch, os;
    int acked = 0;      // highest version answered 200
    int attempted = 0;  // highest version sent
  };
  std::mutex mu;  // guards slots
  std::vector<SlotState> slots;
  for (int c = 0; c < kClients; ++c)
    for (int s = 0; s < kSlotsPerClient; ++s)
      slots.push_back({"c" + std::to_string(c) + "." + std::to_string(s), oses[s]});

  Gate gate;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int version = 1;; ++version) {
        for (int s = 0; s < kSlotsPerClient; ++s) {
          const size_t i = static_cast<size_t>(c * kSlotsPerClient + s);
          if (!gate.enter()) return;
          std::string branch, os;
          {
            std::lock_guard lock(mu);
            slots[i].attempted = version;
            branch = slots[i].branch;
            os = slots[i].os;
          }
          Response r = request(a.port(), "POST", "/v1/publish", publishBody(branch, os, version));
          if (r.status == 200) {
            std::lock_guard lock(mu);
            slots[i].acked = version;
            answered++;
          } else if (r.status != 0) {
            ADD_FAILURE() << "publish answered " << r.status << ": " << r.body;
          }
          gate.leave();
        }
      }
    });
  }

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pause(5, 150);
  int checked = 0, midWrite = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    a.kill9();
    gate.close();
    std::vector<SlotState> seen;
    {
      std::lock_guard lock(mu);
      seen = slots;
    }

    // A temporary file left behind shows a kill in the middle of a write.
    if (fs::exists(a.manifestPath() + ".tmp")) ++midWrite;
    // The file is the old or the new one, whole: it parses in the current layout and holds
    // every answered publish.
    const bool anyAnswered = answered.load() > 0;
    ASSERT_TRUE(fs::exists(a.manifestPath()) || !anyAnswered) << "kill " << kill;
    if (fs::exists(a.manifestPath())) {
      store::MultiManifest m;
      auto got = store::fromJSON(a.manifestFile(), m, false);
      ASSERT_TRUE(got) << "kill " << kill << ": " << got.error().message;
      ASSERT_TRUE(m.Products.has_value());
      for (const auto& s : seen) {
        const int v = fileVersion(m, s.branch, s.os);  // -1 when not there
        if (s.acked > 0) {
          EXPECT_GE(v, s.acked) << "kill " << kill << " " << s.branch;
        }
        EXPECT_LE(v, s.attempted) << "kill " << kill << " " << s.branch;
      }
    }

    ASSERT_TRUE(a.start()) << "restart after kill " << kill << ": " << a.stderrText();
    for (const auto& s : seen) {
      if (s.acked == 0) continue;
      Response r = a.get(latestPath(s.branch, s.os));
      ASSERT_EQ(r.status, 200) << "kill " << kill << " " << s.branch << ": " << r.body;
      const int v = answeredVersion(r.body);
      EXPECT_GE(v, s.acked) << "kill " << kill << " " << s.branch;
      EXPECT_LE(v, s.attempted) << "kill " << kill << " " << s.branch;
      ++checked;
    }
    gate.open();
  }
  gate.stop();
  for (auto& t : clients) t.join();
  EXPECT_EQ(a.sanitizerReport(), "");
  std::printf(
      "kills survived: %d (%d in the middle of a write), publishes answered 200: %d, releases "
      "checked after restarts: %d\n",
      kKills, midWrite, answered.load(), checked);
  RecordProperty("kills", kKills);
  RecordProperty("answered", answered.load());
  RecordProperty("checked", checked);
}

// After a failed write: the failing changes are served from memory, and the next successful
// write puts everything in the file, which then holds exactly what the service serves.
void expectFileHoldsServedManifest(Agent& a) {
  Response served = a.get("/v1/manifest?product=-none-");  // names no product: the whole
  ASSERT_EQ(served.status, 200);
  store::MultiManifest inFile, inMemory;
  ASSERT_TRUE(store::fromJSON(a.manifestFile(), inFile, false));
  ASSERT_TRUE(store::fromJSON(served.body, inMemory, false));
  EXPECT_EQ(inFile, inMemory);
  EXPECT_FALSE(fs::exists(a.manifestPath() + ".tmp"));
}

struct FailingWrite {
  std::string target, body;
  int status;
};

// Writes of every endpoint while the file cannot be written: each is answered with the
// error (wantError in its message), leaves the file as it was, and is served from memory.
void failEveryWrite(Agent& a, const std::string& wantError, const std::string& fileBefore,
                    const std::function<std::string()>& currentFile) {
  const FailingWrite writes[] = {
      {"/v1/publish", publishBody("9.x", "linux", 90), 400},
      {"/v1/products", R"({"product":"N","default_channel":"beta"})", 400},
      {"/v1/config?product=P", R"({"default_branch":"9.x"})", 500},
      {"/v1/config", R"({"Vendor":"ACME"})", 500},
  };
  for (const auto& w : writes) {
    Response r = a.post(w.target, w.body);
    EXPECT_EQ(r.status, w.status) << w.target << ": " << r.body;
    EXPECT_NE(r.body.find(wantError), std::string::npos) << w.target << ": " << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(currentFile(), fileBefore) << w.target;
  }
  Response latest = a.get(latestPath("9.x", "linux"));
  EXPECT_EQ(latest.status, 200);
  EXPECT_EQ(answeredVersion(latest.body), 90);
  EXPECT_NE(a.get("/v1/products").body.find(R"("N")"), std::string::npos);
  Response values = a.get("/v1/values?product=P");
  EXPECT_NE(values.body.find(R"("branch":"9.x")"), std::string::npos) << values.body;
  EXPECT_NE(values.body.find(R"("vendor":"ACME")"), std::string::npos) << values.body;
}

TEST(WriteFailure, FileSizeLimitIsReportedAndTheNextWriteCarriesEverything) {
  Agent::Options o;
  o.fileSizeLimit = 4096;
  Agent a(o);
  ASSERT_TRUE(a.start()) << a.stderrText();

  // Grow the file, a branch per publish, until a write no longer fits under the limit.
  int version = 1;
  Response r;
  std::string before;
  for (; version < 100; ++version) {
    r = a.post("/v1/publish", publishBody("1." + std::to_string(version), "linux", version,
                                          std::string(200, 'n')));
    if (r.status != 200) break;
    before = a.manifestFile();
  }
  ASSERT_FALSE(before.empty()) << "no write fitted under the limit";
  ASSERT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.body, "write " + a.manifestPath() + ".tmp: file too large\n");
  const std::string failedBranch = "1." + std::to_string(version);
  EXPECT_EQ(answeredVersion(a.get(latestPath(failedBranch, "linux")).body), version);
  EXPECT_EQ(a.manifestFile(), before);
  EXPECT_FALSE(fs::exists(a.manifestPath() + ".tmp"));

  failEveryWrite(a, "file too large", before, [&] { return a.manifestFile(); });

  rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  rlimit old{};
  ASSERT_EQ(::prlimit(a.pid(), RLIMIT_FSIZE, nullptr, &old), 0);
  unlimited.rlim_max = old.rlim_max;
  unlimited.rlim_cur = old.rlim_max;
  ASSERT_EQ(::prlimit(a.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
  ASSERT_EQ(a.post("/v1/products", R"({"product":"M"})").status, 200);
  expectFileHoldsServedManifest(a);
  store::MultiManifest m;
  ASSERT_TRUE(store::fromJSON(a.manifestFile(), m, false));
  EXPECT_EQ(fileVersion(m, failedBranch, "linux"), version);
  EXPECT_EQ(fileVersion(m, "9.x", "linux"), 90);
  EXPECT_TRUE(m.Products->contains("N"));
  EXPECT_EQ(a.sanitizerReport(), "");
}

TEST(WriteFailure, DirectoryBlockedByAFileIsReportedAndTheNextWriteCarriesEverything) {
  Agent a;
  ASSERT_TRUE(a.start()) << a.stderrText();
  ASSERT_EQ(a.post("/v1/publish", publishBody("1.x", "linux", 1)).status, 200);
  const std::string before = a.manifestFile();

  // A plain file where the manifest's directory belongs; the directory is kept aside.
  const std::string dir = fs::path(a.manifestPath()).parent_path();
  const std::string aside = dir + ".aside";
  fs::rename(dir, aside);
  writeFile(dir, "not a directory");
  const std::string keptFile = aside + "/" + fs::path(a.manifestPath()).filename().string();

  Response r = a.post("/v1/publish", publishBody("1.x", "linux", 2));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "mkdir " + dir + ": not a directory\n");
  EXPECT_EQ(answeredVersion(a.get(latestPath("1.x", "linux")).body), 2);
  failEveryWrite(a, "mkdir " + dir + ": not a directory", before,
                 [&] { return readFile(keptFile); });
  EXPECT_EQ(readFile(dir), "not a directory");

  fs::remove(dir);
  fs::rename(aside, dir);
  ASSERT_EQ(a.post("/v1/products", R"({"product":"M"})").status, 200);
  expectFileHoldsServedManifest(a);
  store::MultiManifest m;
  ASSERT_TRUE(store::fromJSON(a.manifestFile(), m, false));
  EXPECT_EQ(fileVersion(m, "1.x", "linux"), 2);
  EXPECT_EQ(fileVersion(m, "9.x", "linux"), 90);
  EXPECT_EQ(a.sanitizerReport(), "");
}

TEST(WriteFailure, FailedRenameKeepsTheTemporaryFileWithTheNewState) {
  Agent a;
  ASSERT_TRUE(a.start()) << a.stderrText();
  ASSERT_EQ(a.post("/v1/publish", publishBody("1.x", "linux", 1)).status, 200);

  // A non-empty directory where the manifest file belongs: rename cannot replace it.
  const std::string path = a.manifestPath();
  fs::remove(path);
  fs::create_directory(path);
  writeFile(path + "/keep", "x");

  Response r = a.post("/v1/publish", publishBody("1.x", "linux", 2));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "rename " + path + ".tmp " + path + ": is a directory\n");
  Response served = a.get("/v1/manifest?product=-none-");
  store::MultiManifest inTemporary, inMemory;
  ASSERT_TRUE(store::fromJSON(readFile(path + ".tmp"), inTemporary, false));
  ASSERT_TRUE(store::fromJSON(served.body, inMemory, false));
  EXPECT_EQ(inTemporary, inMemory);
  EXPECT_EQ(fileVersion(inTemporary, "1.x", "linux"), 2);

  fs::remove_all(path);
  ASSERT_EQ(a.post("/v1/products", R"({"product":"M"})").status, 200);
  expectFileHoldsServedManifest(a);
  EXPECT_EQ(a.sanitizerReport(), "");
}

}  // namespace
}  // namespace itest
