#include "store/store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "process.h"
#include "store/backend.h"
#include "store/files.h"
#include "store/memo.h"
#include "store/records_json.h"
#include "store_state.h"

namespace store {
namespace {

using support::applyNow;
using support::recordsOf;

namespace fs = std::filesystem;

using support::readFile;
using support::TempDir;

// The release of a slot in the current snapshot, copied (or read from the branch's text);
// none when there is none.
std::optional<Release> latest(const Snapshot& s, std::string_view product, std::string_view branch,
                              std::string_view bit = "64") {
  auto slot = s.latest(product, branch, "stable", "amd64", bit, "windows");
  if (!slot) return std::nullopt;
  if (slot.record) return *slot.record;
  Release r;
  if (!fromJSON(slot.text, r, false)) std::abort();
  return r;
}
std::optional<Release> latest(const Store& st, std::string_view product, std::string_view branch,
                              std::string_view bit = "64") {
  return latest(*st.snapshot(), product, branch, bit);
}

MultiManifest state(const Store& st) { return recordsOf(*st.snapshot()); }

PublishRequest publish(std::string product, std::string branch, std::string version,
                       std::string channel = "stable") {
  PublishRequest p;
  p.Product = std::move(product);
  p.Branch = std::move(branch);
  p.Channel = std::move(channel);
  p.Arch = "amd64";
  p.Bit = "64";
  p.OS = "windows";
  p.Release.Version = std::move(version);
  p.Release.ReleasedAt = *json::parseRFC3339("2025-10-15T14:34:56.5+02:00");
  p.Release.Assets.emplace().push_back(Asset{"https://x/a.zip", "abc"});
  return p;
}

TEST(Store, NewStoreStartsWithTheInitialProduct) {
  Store st("/nonexistent/m.json", "V", "YourProduct");
  const auto m = state(st);
  EXPECT_EQ(m.Vendor, "V");
  EXPECT_EQ(m.DefaultProduct, "YourProduct");
  ASSERT_TRUE(m.Products && m.Products->contains("YourProduct"));
  const auto& p = *m.Products->at("YourProduct");
  EXPECT_EQ(p.DefaultChannel, "stable");
  EXPECT_TRUE(p.Releases && p.Releases->empty());

  Store blank("/nonexistent/m.json", "  ", "   ");
  EXPECT_EQ(state(blank).Vendor, "  ");
  EXPECT_TRUE(state(blank).Products->empty());
  EXPECT_EQ(state(blank).DefaultProduct, "");
}

// Threads of this process that run under SCHED_BATCH at niceness 10 above this thread's,
// from /proc.
int threadsBehindServing() {
  const std::string nice = std::to_string(std::min(getpriority(PRIO_PROCESS, 0) + 10, 19));
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    // From the state on: niceness is the 17th, the policy the 39th (3: SCHED_BATCH).
    if (f.size() > 38 && f[16] == nice && f[38] == "3") ++n;
  }
  return n;
}

// The writer gives way to the serving threads (made with this thread's niceness), so that a
// file write never takes a serving core's turn away from a look-up.
TEST(Store, WriterRunsBehindServing) {
  const int before = threadsBehindServing();
  Store st("/nonexistent/m.json", "V", "P");
  EXPECT_TRUE(support::eventually([&] { return threadsBehindServing() == before + 1; }));
}

TEST(Store, ProductResolutionRules) {
  TempDir t{"store-test"};
  Store st((t / "m.json"), "V", "P");
  ASSERT_TRUE(applyNow(st, Publish{publish("  P  ", "12.x", "1")}));  // publish trims
  ASSERT_TRUE(applyNow(st, Publish{publish("", "13.x", "2")}));       // empty: the default
  struct Case {
    std::string_view product, branch, bit, version;  // version "": not found
  } cases[] = {
      {"P", "12.x", "64", "1"},     // as published
      {"", "13.x", "64", "2"},      // empty: the default
      {" ", "13.x", "64", ""},      // no fallback
      {"  P  ", "12.x", "64", ""},  // untrimmed
      {"P", "12.x", "32", ""},      // invalid tuple
      {"P", "14.x", "64", ""},      // no such branch
  };
  for (const Case& c : cases) {
    auto got = latest(st, c.product, c.branch, c.bit);
    EXPECT_EQ(got ? got->Version : "", c.version) << c.product << "/" << c.branch;
  }

  auto snap = st.snapshot();
  EXPECT_NE(snap->product("   "), nullptr);           // blank: the default
  EXPECT_EQ(snap->product(" P"), nullptr);            // untrimmed otherwise
  EXPECT_EQ(snap->branches(" ").has_value(), false);  // branches: only empty falls back
  EXPECT_EQ(*snap->branches(""), (std::vector<std::string>{"12.x", "13.x"}));
}

TEST(Store, PublishCreatesProductsAndTheLastPublishWins) {
  TempDir t{"store-test"};
  Store st((t / "sub/dir/m.json"), "V", " ");
  auto none = applyNow(st, Publish{publish("", "1.x", "1")});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "product required (none configured as default)");
  EXPECT_FALSE(fs::exists((t / "sub")));  // nothing written

  auto req = publish("A", "1.x", "2.0", "stable");
  req.Release.ChannelHint = "beta";
  ASSERT_TRUE(applyNow(st, Publish{req}));
  EXPECT_EQ(st.snapshot()->DefaultProduct, "A");  // the first product becomes default
  ASSERT_TRUE(applyNow(st, Publish{publish("B", "1.x", "1.0")}));
  EXPECT_EQ(st.snapshot()->DefaultProduct, "A");
  ASSERT_TRUE(applyNow(st, Publish{publish("A", "1.x", "1.0")}));  // older over newer: last wins
  auto got = latest(st, "A", "1.x");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Version, "1.0");
  EXPECT_EQ(got->ChannelHint, "stable");
  EXPECT_EQ(got->ReleasedAt.offset, 7200);
  ASSERT_TRUE(applyNow(st, Publish{publish("A", " 1.x", "3")}));  // a padded branch is its own slot
  EXPECT_EQ(*st.snapshot()->branches("A"), (std::vector<std::string>{" 1.x", "1.x"}));
  EXPECT_EQ(*st.snapshot()->productNames(), (std::vector<std::string>{"A", "B"}));

  auto tuple = publish("A", "1.x", "1");
  tuple.OS = "darwin";
  EXPECT_EQ(applyNow(st, Publish{tuple}).error().message, "invalid os: darwin");
}

TEST(Store, FileFormAndAtomicRewrite) {
  TempDir t{"store-test"};
  const std::string path = (t / "data/m.json");
  Store st(path, "V", "P");
  ASSERT_TRUE(applyNow(st, Publish{publish("P", "1.x", "1")}));
  std::string file = readFile(path);
  EXPECT_TRUE(file.starts_with("{\n  \"vendor\": \"V\",\n  \"updated_at\": \""));
  EXPECT_EQ(file.back(), '}');
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  MultiManifest back;
  ASSERT_TRUE(fromJSON(file, back, false));
  EXPECT_EQ(back, state(st));
  EXPECT_EQ(file, toJSON(state(st), true));  // the pieces make the bytes of the whole
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

// With a counter, a branch's revision is that of the write that last changed it; it never
// goes down across restarts, and the counter is in place before the manifest.
TEST(Store, CountedRevisionsGrowPerBranchAcrossRestarts) {
  TempDir t{"store-test"};
  const std::string path = (t / "m.json");
  const auto revisionOf = [](const Store& st, std::string_view branch) {
    auto slot = st.snapshot()->latest("P", branch, "stable", "amd64", "64", "windows");
    return slot.branch != nullptr ? slot.branch->revision : -1;
  };
  {
    Store st(fileBackend(path, true), "V", "P");
    ASSERT_TRUE(st.open());
    ASSERT_TRUE(applyNow(st, Publish{publish("P", "1.x", "1")}));
    ASSERT_TRUE(applyNow(st, Publish{publish("P", "2.x", "1")}));
    EXPECT_EQ(revisionOf(st, "1.x"), 2);  // no counter file yet is revision 1
    EXPECT_EQ(revisionOf(st, "2.x"), 3);
    EXPECT_EQ(readFile(path + ".revision"), "3\n");
  }
  {
    Store st(fileBackend(path, true), "V", "P");
    ASSERT_TRUE(st.open());
    EXPECT_EQ(revisionOf(st, "1.x"), 3);  // the loaded state is at the counter's revision
    ASSERT_TRUE(applyNow(st, Publish{publish("P", "1.x", "2")}));
    EXPECT_EQ(revisionOf(st, "1.x"), 4);
    EXPECT_EQ(revisionOf(st, "2.x"), 3);
  }
  // Without counting nothing is written beside the file and every revision is 0.
  Store plain(fileBackend(path), "V", "P");
  ASSERT_TRUE(plain.open());
  ASSERT_TRUE(applyNow(plain, Publish{publish("P", "2.x", "2")}));
  EXPECT_EQ(revisionOf(plain, "2.x"), 0);
  EXPECT_EQ(readFile(path + ".revision"), "4\n");

  std::ofstream(path + ".revision") << "3x\n";
  Store damaged(fileBackend(path, true), "V", "P");
  auto r = damaged.open();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("m.json.revision: not a revision number"), std::string::npos);
}

// The file keeps the text of the branches a write did not touch and makes again those it
// did: after each write, from a loaded file on, its bytes are the whole state's. Every
// branch is held as its text alone, a touched one read back into records for the change.
TEST(Store, EveryWriteLeavesTheWholeStateInTheFile) {
  TempDir t{"store-test"};
  const std::string path = (t / "m.json");
  {
    Store first(path, "V", "P");
    ASSERT_TRUE(applyNow(first, Publish{publish("P", "1.x", "1")}));
    ASSERT_TRUE(applyNow(first, Publish{publish("P", "2.x", "1")}));
  }
  Store st(path, "V", "P");
  ASSERT_TRUE(st.open());
  const auto loaded = st.snapshot();
  auto allText = [&] {
    for (const auto& [name, p] : st.snapshot()->products)
      for (const auto& [branch, b] : p->branches)
        if (!b->text || b->records) return false;
    return true;
  };
  EXPECT_TRUE(allText());
  const Change changes[] = {
      Publish{publish("P", "2.x", "2")},          // one of two loaded branches
      Publish{publish("P", "1.x", "2", "beta")},  // the other one
      Publish{publish("Q", "1.x", "1")},          // a new product
      UpsertProduct{"P", "2.x", ""},              // no branch at all
      Publish{publish("P", "3.x", "1")},          // a new branch beside kept ones
  };
  for (const Change& c : changes) {
    ASSERT_TRUE(applyNow(st, c));
    EXPECT_EQ(readFile(path), toJSON(*st.snapshot(), true)) << c.index();
    EXPECT_TRUE(allText()) << c.index();
  }
  EXPECT_EQ(latest(st, "P", "2.x")->Version, "2");
  EXPECT_EQ(latest(*loaded, "P", "2.x")->Version, "1");
  EXPECT_EQ(st.snapshot()->products.at("P")->branches.at("1.x")->releases, 2u);
}

TEST(Store, FailedWriteKeepsChangeInMemoryAndOldFile) {
  TempDir t{"store-test"};
  std::ofstream((t / "blocker")) << "x";  // a plain file where the directory belongs
  Store st((t / "blocker/m.json"), "V", "P");
  auto r = applyNow(st, Publish{publish("P", "1.x", "1")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("not a directory"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().kind, Error::Kind::Storage);
  EXPECT_TRUE(latest(st, "P", "1.x"));
  auto c = applyNow(st, UpsertProduct{"Q", "", ""});
  ASSERT_FALSE(c);
  EXPECT_EQ(*st.snapshot()->productNames(), (std::vector<std::string>{"P", "Q"}));
}

TEST(Store, FailedWriteLeavesTheOldFileWhole) {
  TempDir t{"store-test"};
  const std::string path = (t / "m.json");
  Store st(path, "V", "P");
  ASSERT_TRUE(applyNow(st, Publish{publish("P", "1.x", "1")}));
  const std::string before = readFile(path);
  fs::create_directory(path + ".tmp");  // the temporary file cannot be created
  auto r = applyNow(st, Publish{publish("P", "2.x", "2")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(path + ".tmp"), std::string::npos) << r.error().message;
  EXPECT_EQ(readFile(path), before);
  EXPECT_TRUE(latest(st, "P", "2.x"));
  fs::remove(path + ".tmp");
  ASSERT_TRUE(applyNow(st, UpsertProduct{"Q", "", ""}));  // the next write carries everything
  MultiManifest back;
  ASSERT_TRUE(fromJSON(readFile(path), back, false));
  EXPECT_EQ(back.Products->at("P")->Releases->size(), 2u);
  EXPECT_TRUE(back.Products->contains("Q"));
}

TEST(AtomicFile, PiecesBecomeTheFileOnlyOnCommit) {
  TempDir t{"store-test"};
  const std::string path = (t / "f");
  std::ofstream(path) << "old";
  {
    auto f = AtomicFile::create(path);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->append("ne"));
    ASSERT_TRUE(f->append("w"));
    EXPECT_EQ(readFile(path), "old");  // nothing visible before the commit
    ASSERT_TRUE(f->commit());
    EXPECT_FALSE(f->append("x"));  // closed
  }
  EXPECT_EQ(readFile(path), "new");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  {
    auto f = AtomicFile::create(path);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->append("abandoned"));
  }  // dropped without a commit
  EXPECT_EQ(readFile(path), "new");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_FALSE(AtomicFile::create((t / "missing/f")));
}

TEST(Store, CreateOrUpdateProduct) {
  TempDir t{"store-test"};
  Store st((t / "m.json"), "V", " ");
  EXPECT_EQ(applyNow(st, UpsertProduct{"   ", "", ""}).error().message, "product name required");
  EXPECT_EQ(applyNow(st, UpsertProduct{"n", "", "Beta"}).error().message,
            "invalid default_channel: Beta");
  EXPECT_FALSE(st.snapshot()->productNames());  // nothing created
  ASSERT_TRUE(applyNow(st, UpsertProduct{"a", "12.x", "beta"}));
  ASSERT_TRUE(applyNow(st, UpsertProduct{"b", "", ""}));
  ASSERT_TRUE(applyNow(st, UpsertProduct{"a", "13.x", ""}));
  const auto m = state(st);
  EXPECT_EQ(m.DefaultProduct, "a");
  EXPECT_EQ(m.Products->at("a")->DefaultBranch, "13.x");
  EXPECT_EQ(m.Products->at("a")->DefaultChannel, "beta");
  EXPECT_EQ(m.Products->at("b")->DefaultChannel, "stable");
  EXPECT_EQ(m.Products->at("b")->DefaultBranch, "");
}

TEST(Store, EveryChangeRewritesTheFile) {
  TempDir t{"store-test"};
  Store st((t / "m.json"), "V", "P");
  ASSERT_TRUE(applyNow(st, UpsertProduct{"P", "", ""}));
  struct stat first{}, second{};
  ASSERT_EQ(::stat((t / "m.json").c_str(), &first), 0);
  ASSERT_TRUE(applyNow(st, UpsertProduct{"P", "", ""}));
  ASSERT_EQ(::stat((t / "m.json").c_str(), &second), 0);
  EXPECT_NE(first.st_ino, second.st_ino);  // a new file renamed over the old one
}

TEST(Store, ConcurrentPublishesAllLand) {
  TempDir t{"store-test"};
  Store st((t / "m.json"), "V", "P");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 10; j++)
        ASSERT_TRUE(
            applyNow(st, Publish{publish("P", std::to_string(i) + "." + std::to_string(j), "1")}));
    });
  for (int i = 0; i < 4; i++)
    threads.emplace_back([&] {
      for (int j = 0; j < 50; j++) (void)latest(st, "P", "0.0");
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(st.snapshot()->branches("P")->size(), 80u);
  MultiManifest back;
  ASSERT_TRUE(fromJSON(readFile((t / "m.json")), back, false));
  EXPECT_EQ(back.Products->at("P")->Releases->size(), 80u);
}

// The manifest file as storage, each write held at its start until the test lets one go.
class GatedFile final : public Backend {
 public:
  explicit GatedFile(std::string path) : file_(fileBackend(std::move(path))) {}
  error::Result<Opened> open(std::shared_ptr<const Snapshot> initial, Current current) override {
    return file_->open(std::move(initial), std::move(current));
  }
  Persisted persist(const Snapshot& next, const Snapshot& previous) override {
    {
      std::unique_lock lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return allowed_ > 0; });
      --allowed_;
    }
    return file_->persist(next, previous);
  }
  // Waits until n writes have begun.
  bool waitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  void letOneGo() {
    std::lock_guard lock(mu_);
    ++allowed_;
    cv_.notify_all();
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::unique_ptr<Backend> file_;
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0, allowed_ = 0;
};

// The changes that arrive during a write are applied in order, each against the state the
// earlier left (a refused one changes nothing), and written together by the next write; no
// reader sees a change before its write has ended, and no change is answered before then.
TEST(Store, ConcurrentChangesShareOneWrite) {
  TempDir t{"store-test"};
  const std::string path = (t / "m.json");
  auto* gate = new GatedFile(path);
  Store st(std::unique_ptr<Backend>(gate), "V", "P");
  auto bad = publish("P", "3.x", "3");
  bad.Release.Version = "";
  const std::vector<Change> changes = {
      Publish{publish("P", "1.x", "1")}, Publish{publish("P", "2.x", "2")}, Publish{bad},
      UpsertProduct{"Q", "", "beta"},    Publish{publish("Q", "2.x", "2")},  // the product the
                                                                             // change before made
  };
  std::vector<std::future<Result>> answers;
  auto submit = [&](const Change& c) {
    auto done = std::make_shared<std::promise<Result>>();
    answers.push_back(done->get_future());
    st.submit(c, [done](Result r) { done->set_value(std::move(r)); });
  };
  auto answered = [&](size_t i) {
    return answers[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };

  submit(changes[0]);
  ASSERT_TRUE(gate->waitEntered(1));
  EXPECT_FALSE(latest(st, "P", "1.x"));  // written, not yet stored: not seen
  for (size_t i = 1; i < changes.size(); ++i) submit(changes[i]);
  // The one writer is held in the first write: nothing can be answered yet.
  for (size_t i = 0; i < changes.size(); ++i) EXPECT_FALSE(answered(i)) << i;

  gate->letOneGo();
  ASSERT_TRUE(gate->waitEntered(2));  // the other four, one write
  EXPECT_TRUE(answers[0].get());
  EXPECT_TRUE(latest(st, "P", "1.x"));
  EXPECT_FALSE(latest(st, "P", "2.x"));
  ASSERT_TRUE(answered(2));  // a refusal needs no write
  EXPECT_EQ(answers[2].get().error().message, "release.version required");
  EXPECT_FALSE(answered(1) || answered(3) || answered(4));

  gate->letOneGo();
  for (size_t i : {1, 3, 4}) EXPECT_TRUE(answers[i].get()) << i;
  EXPECT_EQ(gate->entered(), 2);
  const MultiManifest batched = state(st);
  MultiManifest inFile;
  ASSERT_TRUE(fromJSON(readFile(path), inFile, false));
  EXPECT_EQ(inFile, batched);

  // The same changes one by one give the same state, but for the time.
  Store one((t / "one.json"), "V", "P");
  for (const Change& c : changes) (void)applyNow(one, c);
  MultiManifest sequential = state(one);
  sequential.UpdatedAt = batched.UpdatedAt;
  EXPECT_EQ(sequential, batched);
  EXPECT_EQ(toJSON(sequential, true), readFile(path));
}

// A change's new snapshot shares what it did not touch: other products and other branches
// keep their nodes (and with them what was made from them).
TEST(Store, SnapshotsShareWhatAChangeLeaves) {
  TempDir t{"store-test"};
  Store st((t / "m.json"), "V", "P");
  ASSERT_TRUE(applyNow(st, Publish{publish("P", "1.x", "1")}));
  ASSERT_TRUE(applyNow(st, Publish{publish("P", "2.x", "1")}));
  ASSERT_TRUE(applyNow(st, Publish{publish("Q", "1.x", "1")}));
  auto before = st.snapshot();
  ASSERT_TRUE(applyNow(st, Publish{publish("P", "2.x", "2")}));
  auto after = st.snapshot();
  EXPECT_EQ(before->products.at("Q"), after->products.at("Q"));
  const auto& p0 = before->products.at("P");
  const auto& p1 = after->products.at("P");
  EXPECT_NE(p0, p1);
  EXPECT_EQ(p0->branches.at("1.x"), p1->branches.at("1.x"));
  EXPECT_NE(p0->branches.at("2.x"), p1->branches.at("2.x"));
  EXPECT_EQ(latest(st, "P", "2.x")->Version, "2");
  EXPECT_EQ(latest(*before, "P", "2.x")->Version, "1");
}

TEST(Memo, ConcurrentCallersShareOneValueUpToItsCapacity) {
  Memo memo(2);
  int made = 0;
  auto make = [&] { return std::make_shared<const int>(++made); };
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<const int>> got(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = memo.get<int>("a", make); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(made, 1);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(*memo.get<int>("b", make), 2);
  EXPECT_EQ(*memo.get<int>("c", make), 3);  // past capacity: made, not kept
  EXPECT_EQ(*memo.get<int>("c", make), 4);
  EXPECT_EQ(*memo.get<int>("b", make), 2);
}

// Keys are found without the lock while others are added: each key's value is still made
// once and every caller gets that one.
TEST(Memo, ConcurrentAddsAndHitsShareOneValuePerKey) {
  constexpr int kKeys = 64, kThreads = 8;
  Memo memo(kKeys);
  std::array<std::atomic<int>, kKeys> made{};
  std::vector<std::vector<std::shared_ptr<const int>>> got(
      kThreads, std::vector<std::shared_ptr<const int>>(kKeys));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (int i = 0; i < kKeys; ++i) {
          const int k = (i * 7 + t * 13) % kKeys;  // each thread in its own order
          got[t][k] = memo.get<int>("key" + std::to_string(k), [&, k] {
            made[k].fetch_add(1);
            return std::make_shared<const int>(k);
          });
        }
    });
  for (auto& th : threads) th.join();
  for (int k = 0; k < kKeys; ++k) {
    EXPECT_EQ(made[k].load(), 1) << k;
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t][k], got[0][k]) << k;
    EXPECT_EQ(*got[0][k], k);
  }
  EXPECT_EQ(memo.size(), size_t{kKeys});
}

// Memos drawing on one budget keep new keys until it is spent, then make each value per call;
// a destroyed memo gives its bytes back.
TEST(Memo, BudgetSharedByMemosIsGivenBackWithThem) {
  struct Sized {
    size_t bytes;
    size_t memoryBytes() const { return bytes; }
  };
  MemoBudget budget(1000);
  int made = 0;
  auto make = [&] {
    ++made;
    return std::make_shared<const Sized>(Sized{600});
  };
  Memo later(8, &budget);
  {
    Memo first(8, &budget);
    first.get<Sized>("a", make);
    first.get<Sized>("b", make);  // the budget still had room: kept, and now past it
    EXPECT_GT(budget.used(), 1000u);
    first.get<Sized>("c", make);
    first.get<Sized>("c", make);
    later.get<Sized>("d", make);
    later.get<Sized>("d", make);
    first.get<Sized>("a", make);
    first.get<Sized>("b", make);
    EXPECT_EQ(made, 6);  // a and b once; c and d each time
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(later.size(), 0u);
  }
  EXPECT_EQ(budget.used(), 0u);
  later.get<Sized>("d", make);
  later.get<Sized>("d", make);
  EXPECT_EQ(made, 7);
  EXPECT_EQ(later.size(), 1u);
}

}  // namespace
}  // namespace store
