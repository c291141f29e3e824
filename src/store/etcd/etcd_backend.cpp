#include "store/etcd/etcd_backend.h"

#include <malloc.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "client/client.h"
#include "locking/mutex.h"
#include "logging/log.h"
#include "store/background.h"
#include "store/change_history.h"
#include "store/etcd/endpoints.h"
#include "store/etcd/gateway.h"
#include "store/etcd/layout.h"
#include "store/etcd/mirror_file.h"
#include "store/etcd/state.h"

namespace etcd {
namespace {

using Clock = std::chrono::steady_clock;
using store::Snapshot;

// An idle watch gets no byte for as long as etcd sends no progress notification; after this
// it is opened again (which also finds a connection that died without a word).
constexpr std::chrono::milliseconds kWatchSilence{30'000};
// The freshness check: how often, the longest wait for its answer, and how long the watch may
// take to bring a change the check found before it is opened again.
constexpr std::chrono::milliseconds kCheckEvery{1000};
constexpr std::chrono::milliseconds kCheckTimeout{1000};
constexpr std::chrono::milliseconds kWatchLag{300};
constexpr std::chrono::milliseconds kPause{300};            // between attempts that failed
constexpr std::chrono::milliseconds kLongestPause{10'000};  // between reloads that failed
// The values of a write key: written by its transaction, or by its writer to stop it.
constexpr std::string_view kLanded = "landed";
constexpr std::string_view kFenced = "fenced";

std::unexpected<store::Error> failure(std::string message) {
  return std::unexpected(store::Error{"etcd: " + std::move(message), store::Error::Kind::Storage});
}

// The whole prefix at one revision is loaded by loadAll (endpoints.h).
Compare prefixEmpty(const Layout& layout) {
  Compare c;
  c.key = layout.prefix();
  c.rangeEnd = rangeEnd(layout.prefix());
  c.target = Compare::Target::Version;
  c.number = 0;
  return c;
}

std::string randomId() {
  std::random_device random;
  return std::to_string(random()) + "-" + std::to_string(random());
}

// The highest mod revision of product's branch's keys (its slots and levels): the revision a
// look-up of one of its slots carries, the same on every instance that has its keys.
int64_t branchRevision(const Layout& l, const ModMap& mods, const std::string& product,
                       const std::string& branch) {
  int64_t out = 0;
  const std::string level = l.levelKey({product, {branch}});
  for (const std::string& prefix :
       {level, l.slotsPrefix(product) + encodeComponent(branch) + "/"}) {
    for (auto it = mods.lower_bound(prefix); it != mods.end() && it->first.starts_with(prefix);
         ++it)
      if (it->first.size() == prefix.size() || prefix.back() == '/' ||
          it->first[prefix.size()] == '/')
        out = std::max(out, it->second);
  }
  return out;
}

// Gives each branch of s that base does not share (all when base is null) its revision:
// revisionOf(product, branch). Before s is published, so no reader has seen those nodes.
template <class F>
void stampBranches(const Snapshot& s, const Snapshot* base, F&& revisionOf) {
  for (const auto& [name, product] : s.products) {
    const store::ProductNode* old = nullptr;
    if (base != nullptr)
      if (auto it = base->products.find(name); it != base->products.end()) old = it->second.get();
    if (old == product.get()) continue;
    for (const auto& [branchName, branch] : product->branches) {
      if (old != nullptr)
        if (auto it = old->branches.find(branchName);
            it != old->branches.end() && it->second == branch)
          continue;
      branch->revision = revisionOf(name, branchName);
    }
  }
}

// stampBranches with each branch's revision as its keys in mods give it.
void stampFromKeys(const Snapshot& s, const Snapshot* base, const Layout& l, const ModMap& mods) {
  stampBranches(s, base, [&](const std::string& product, const std::string& branch) {
    return branchRevision(l, mods, product, branch);
  });
}

// A transaction of one comparison and the puts or deletes it guards.
TxnRequest guarded(Compare c, std::vector<Op> success = {}) {
  TxnRequest t;
  t.compare.push_back(std::move(c));
  t.success = std::move(success);
  return t;
}

}  // namespace

error::Result<std::vector<client::Url>> parseEndpoints(std::string_view text) {
  std::vector<client::Url> out;
  while (true) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) return error::fail(error::Kind::Invalid, "an empty endpoint in the list");
    auto url = client::parseUrl(item);
    if (!url) {
      std::string message(1, '"');  // built in steps: g++ 12 warns falsely on "..." + string
      message.append(item).append("\": ").append(url.error().message);
      return error::fail(error::Kind::Invalid, std::move(message));
    }
    out.push_back(std::move(*url));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

struct EtcdBackend::Impl {
  Settings settings;
  Layout layout;
  Endpoints writes;   // the store's writer
  Endpoints reads;    // open and the follower
  Endpoints watches;  // the follower's watch
  Endpoints checks;   // the freshness check
  store::Current current;
  // The mirror, written by its thread; open reads the file to import through it before.
  std::unique_ptr<store::Backend> file;
  // The writer's: what names its transactions' write keys, how many it made, and the
  // write keys its next transaction deletes.
  std::string writer = randomId();
  uint64_t batches = 0;
  std::vector<std::string> leftovers;
  // The writer's lease for remembered requests, and when it was granted; 0: none yet.
  int64_t lease = 0;
  Clock::time_point leaseGranted;

  locking::Mutex mu;
  locking::CondVar changed;
  // What etcd holds as far as the watch has brought it: base, and the changes since (pending,
  // and what they touched); the values are not kept twice.
  int64_t manifestMod GUARDED_BY(mu) = 0;    // of the manifest key; 0: none
  int64_t watchRevision GUARDED_BY(mu) = 0;  // every change up to here is in base or pending
  ModMap mods GUARDED_BY(mu);                // the mod revision of every key etcd holds
  std::shared_ptr<const Snapshot> base GUARDED_BY(mu);
  Pending pending GUARDED_BY(mu);
  Touched touched GUARDED_BY(mu);
  int64_t followed GUARDED_BY(mu) = 0;  // the current state is at this revision or later
  bool mirrorDue GUARDED_BY(mu) = false;
  // Keys changed without the manifest key since the current state was built.
  bool aside GUARDED_BY(mu) = false;
  std::set<std::string, std::less<>> reported GUARDED_BY(mu);  // keys logged as left out
  bool stopping GUARDED_BY(mu) = false;
  // When the state was last confirmed current, and why the last check did not confirm it.
  Clock::time_point confirmed GUARDED_BY(mu) = Clock::now();
  std::string staleWhy GUARDED_BY(mu);

  std::thread follower, mirror, checker;

  explicit Impl(Settings s)
      : settings(std::move(s)),
        layout(settings.prefix, settings.historyKeep),
        writes(settings.endpoints, settings.requestTimeout),
        reads(settings.endpoints, settings.requestTimeout),
        watches(settings.endpoints, kWatchSilence),
        checks(settings.endpoints, kCheckTimeout) {
    if (!settings.manifestPath.empty()) file = store::fileBackend(settings.manifestPath);
  }

  // An empty history, when the layout keeps one.
  std::shared_ptr<const store::History> emptyHistory() const {
    if (!layout.historyKeep()) return nullptr;
    auto h = std::make_shared<store::History>();
    h->keep = *layout.historyKeep();
    h->seqByRevision = true;
    return h;
  }

  // Waits up to d for the end of the pause or of the backend; false when it ends.
  bool pause(std::chrono::milliseconds d) EXCLUDES(mu) {
    const auto deadline = Clock::now() + d;
    locking::MutexLock lock(mu);
    while (!stopping && changed.waitUntil(mu, deadline)) {
    }
    return !stopping;
  }

  // Logs each key that does not read once, not at every state it is left out of.
  void noteSkipped(const Skipped& skipped) REQUIRES(mu) {
    for (const auto& key : skipped)
      if (reported.insert(key).second)
        logging::logLine("etcd: the key " + key + " does not read as part of the state; left out");
  }

  // Notes what key names, for the next state; a key of no known form is left out (and logged).
  void touch(std::string_view key) REQUIRES(mu) {
    if (!touched.note(layout, key)) noteSkipped({std::string(key)});
  }

  // Makes the state in keys current, built from base and what changed since. Called with mu
  // held; false when the keys do not read as a state. A change the current state already
  // holds (this instance's own write) is not read again, unless keys changed without the
  // manifest key (outside the service), which every instance must read alike.
  // whole, when given, holds every key (a load), and is read instead of base and pending.
  bool advance(const KeyMap* whole = nullptr) REQUIRES(mu) {
    if (manifestMod == 0 || touched.empty()) return true;  // empty, or an import under way
    auto cur = current.read();
    if (cur->revision < manifestMod || aside) {
      Skipped skipped;
      static const Snapshot kNone;
      const Snapshot& from = base->revision == 0 ? kNone : *base;
      auto next = whole != nullptr ? rebuild(layout, *whole, from, touched, &skipped)
                                   : rebuild(layout, keysFor(layout, from, touched, pending), from,
                                             touched, &skipped);
      if (!next) {
        logging::logLine("etcd: " + next.error().message + "; loading everything again");
        return false;
      }
      noteSkipped(skipped);
      next->revision = manifestMod;
      stampFromKeys(*next, base->revision == 0 ? nullptr : base.get(), layout, mods);
      auto built = std::make_shared<const Snapshot>(std::move(*next));
      current.push(built);
      cur = current.read();
      // The writer's own later state won: what was changed aside is read again with its
      // changes, once the watch brings them.
      if (cur == built) aside = false;
    }
    if (cur->revision == manifestMod && !aside) {
      base = cur;
      touched = {};
      pending.clear();
    }
    followed = std::max(followed, manifestMod);
    mirrorDue = true;
    changed.notifyAll();
    return true;
  }

  // Takes what a load found as the state etcd holds. Called with mu held.
  bool adopt(Loaded loaded) REQUIRES(mu) {
    mods = std::move(loaded.mods);
    manifestMod = loaded.manifestMod;
    watchRevision = loaded.revision;
    base = std::make_shared<const Snapshot>();
    touched = {};
    pending.clear();
    for (const auto& [key, value] : loaded.keys) touch(key);
    aside = true;  // the current state may hold less than the keys
    const bool read = advance(&loaded.keys);
    // Not made current (the writer's own state is later): kept until the watch brings that.
    if (read && !touched.empty())
      for (auto& [key, value] : loaded.keys) pending.emplace(key, std::move(value));
    loaded.keys.clear();
    ::malloc_trim(0);  // a load of a large state leaves much memory free
    return read;
  }

  // One watch message; false when the state must be loaded again.
  bool apply(const WatchResponse& w) EXCLUDES(mu) {
    locking::MutexLock lock(mu);
    if (w.events.empty()) {
      if (w.progressNotify()) watchRevision = std::max(watchRevision, w.header.revision);
      return true;
    }
    // Revisions at which the manifest key was written: changes made through the service.
    std::set<int64_t> throughService;
    for (const auto& e : w.events)
      if (e.type == Event::Type::Put && e.kv.key == layout.manifestKey())
        throughService.insert(e.kv.modRevision);
    for (const auto& e : w.events) {
      if (e.kv.modRevision <= watchRevision) continue;
      if (e.type == Event::Type::Put) {
        pending.insert_or_assign(e.kv.key, e.kv.value);
        mods.insert_or_assign(e.kv.key, e.kv.modRevision);
      } else {
        pending.insert_or_assign(e.kv.key, std::nullopt);
        mods.erase(e.kv.key);
      }
      touch(e.kv.key);
      if (e.kv.key == layout.manifestKey())
        manifestMod = e.type == Event::Type::Put ? e.kv.modRevision : 0;
      auto parsed = layout.parse(e.kv.key);
      const bool ownKey = parsed && std::holds_alternative<WriteKey>(*parsed);
      if (!ownKey && !throughService.contains(e.kv.modRevision)) aside = true;
    }
    watchRevision = std::max(watchRevision, w.events.back().kv.modRevision);
    return advance();
  }

  bool isStopping() EXCLUDES(mu) {
    locking::MutexLock lock(mu);
    return stopping;
  }

  // Loads everything again until it works or the backend ends, waiting longer after each
  // failure (a state that does not read is not worth asking for every moment).
  void reload() {
    auto wait = kPause;
    while (!isStopping()) {
      auto loaded = loadAll(reads, layout);
      if (loaded) {
        locking::MutexLock lock(mu);
        if (adopt(std::move(*loaded))) return;
      } else {
        logging::logLine("etcd: loading " + layout.prefix() + ": " + loaded.error());
      }
      pause(wait);
      wait = std::min(wait * 2, kLongestPause);
    }
  }

  // Follows etcd from watchRevision: each message's changes make a new state.
  void followLoop() {
    while (!isStopping()) {
      WatchCreate create;
      create.key = layout.prefix();
      create.rangeEnd = rangeEnd(layout.prefix());
      {
        locking::MutexLock lock(mu);
        create.startRevision = watchRevision + 1;
      }
      create.progressNotify = true;
      WatchStream stream;
      bool again = false;  // compacted, or a state that does not read
      std::string fault;
      auto& c = watches.current();
      auto request = post(c.server(), kWatchPath, watchCreateRequestJson(create));
      // etcd's require-leader: a member that loses its leader ends the watch at once, rather
      // than keep it open with nothing to bring.
      request.headers.push_back({"Grpc-Metadata-hasleader", "true"});
      auto answer = c.send(request, [&](const client::Response& head, std::string_view piece) {
        if (head.status != 200) {
          fault = "status " + std::to_string(head.status);
          return false;
        }
        stream.feed(piece);
        while (auto m = stream.next()) {
          if (!*m) {
            fault = m->error().message;
            return false;
          }
          const WatchResponse& w = **m;
          if (w.canceled) {
            again = w.compactRevision != 0;
            fault = "watch canceled: " + w.cancelReason;
            return false;
          }
          if (!apply(w)) {
            again = true;
            return false;
          }
        }
        return true;
      });
      if (isStopping()) return;
      if (again) {
        reload();
        continue;
      }
      if (!answer) fault = answer.error().message;
      if (!fault.empty())
        logging::logLine("etcd: watch on " + c.server().authority() + ": " + fault);
      watches.moveOn();
      pause(kPause);
    }
  }

  // Every kCheckEvery: reads the manifest key's revision through the quorum; the state is
  // current when it holds that revision (the watch may take kWatchLag to bring it). A watch
  // that lags more is opened again, on the next member: one that follows a member cut off
  // from the others, or a connection that died without a word, would otherwise keep the
  // instance behind until its silence limit.
  void checkLoop() {
    bool stale = false;
    while (pause(kCheckEvery)) {
      const auto sentAt = Clock::now();
      RangeRequest r;
      r.key = layout.manifestKey();
      r.keysOnly = true;
      std::string why;
      auto body = checks.send(kRangePath, rangeRequestJson(r), true);
      auto answer = body ? parseRangeResponse(*body)
                         : error::fail(error::Kind::Transfer, "no answer: " + body.error().why);
      {
        locking::MutexLock lock(mu);
        if (!answer) {
          why = "the check of the latest revision failed (" + answer.error().message + ")";
        } else {
          const int64_t latest = answer->kvs.empty() ? 0 : answer->kvs[0].modRevision;
          const auto deadline = Clock::now() + kWatchLag;
          while (!stopping && followed < latest && changed.waitUntil(mu, deadline)) {
          }
          if (followed < latest)
            why = "the watch has not brought revision " + std::to_string(latest) + " (at " +
                  std::to_string(followed) + ")";
          else
            confirmed = sentAt;
        }
        staleWhy = why;
        const auto since = Clock::now() - confirmed;
        const bool nowStale = since > settings.staleAfter;
        if (nowStale != stale) {
          stale = nowStale;
          const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
          logging::logLine(stale ? "etcd: stale: not confirmed current for " +
                                       std::to_string(seconds) + " s: " + why
                                 : "etcd: current again");
        }
      }
      if (why.starts_with("the watch")) {
        logging::logLine("etcd: " + why + "; opening the watch again");
        watches.cancel();
      }
    }
  }

  double staleness() EXCLUDES(mu) {
    locking::MutexLock lock(mu);
    return std::chrono::duration<double>(Clock::now() - confirmed).count();
  }
  std::string staleReason() EXCLUDES(mu) {
    locking::MutexLock lock(mu);
    return staleWhy;
  }

  void mirrorLoop() {
    int64_t written = -1;
    std::string lastFault;
    for (;;) {
      {
        locking::MutexLock lock(mu);
        while (!stopping && !mirrorDue) changed.wait(mu);
        if (stopping) return;
        mirrorDue = false;
      }
      auto snap = current.read();
      if (snap->revision == written) continue;
      auto r = file->persist(*snap, *snap);
      if (r) {
        written = snap->revision;
        lastFault.clear();
        noteMirror(settings.manifestPath);
      } else if (r.error().error.message != lastFault) {
        lastFault = r.error().error.message;
        logging::logLine("etcd: mirror " + settings.manifestPath + ": " + lastFault);
      }
    }
  }

  // Sends t; its answer, or the failure as the store answers it. unknown, when given, is set
  // when t went out and may have been applied though no answer said so.
  std::expected<TxnResponse, store::Error> txn(Endpoints& endpoints, const TxnRequest& t,
                                               bool* unknown = nullptr) {
    auto body = endpoints.send(kTxnPath, txnRequestJson(t), false);
    if (!body) {
      if (unknown != nullptr) *unknown = body.error().unknown;
      return failure(body.error().why);
    }
    auto answer = parseTxnResponse(*body);
    if (!answer) {
      // etcd's timeouts leave a proposal that may still commit; only a request it could
      // not read was surely not applied.
      if (unknown != nullptr) *unknown = answer.error().code != kCodeInvalidArgument;
      return failure(answer.error().message);
    }
    return std::move(*answer);
  }

  // Puts the remembered requests among ops with a lease that outlives them, granted anew
  // each hour (so that each is kept between 24 and 25 hours); without one when etcd grants
  // none, as the store deletes them once they are old anyway.
  void attachLease(std::vector<Op>& ops) {
    constexpr auto kRenew = std::chrono::hours(1);
    for (auto& op : ops) {
      auto* put = std::get_if<Put>(&op);
      if (put == nullptr || !put->key.starts_with(layout.rememberedPrefix())) continue;
      if (lease == 0 || Clock::now() - leaseGranted > kRenew) {
        const int64_t ttl = store::kRememberSeconds + 3600;
        auto body = writes.send(kLeaseGrantPath, leaseGrantRequestJson(ttl), true);
        auto id =
            body ? parseLeaseGrantResponse(*body) : error::fail(error::Kind::Transfer, "no answer");
        lease = id ? *id : 0;
        leaseGranted = Clock::now();
      }
      put->lease = lease;
    }
  }

  // Whether the transaction that writes the key batch landed, its answer having been lost:
  // the revision it made, or 0 when it did not land. Writes batch itself when it is missing,
  // so that the transaction, which requires batch to be missing, can never land later. Fails
  // when etcd gave no answer for requestTimeout.
  std::expected<int64_t, store::Error> settle(const std::string& batch) {
    Compare missing;
    missing.key = batch;
    missing.target = Compare::Target::Create;
    TxnRequest fence = guarded(missing, {Put{batch, std::string(kFenced)}});
    RangeRequest read;
    read.key = batch;
    fence.failure.push_back(read);
    const auto deadline = Clock::now() + settings.requestTimeout;
    std::string why;
    do {
      auto body = writes.send(kTxnPath, txnRequestJson(fence), true);
      if (!body) {
        why = body.error().why;
        continue;
      }
      auto answer = parseTxnResponse(*body);
      if (!answer) {
        why = answer.error().message;
        continue;
      }
      if (answer->succeeded) return 0;
      const auto* r =
          answer->responses.empty() ? nullptr : std::get_if<RangeResponse>(&answer->responses[0]);
      if (r == nullptr || r->kvs.empty()) {
        why = "no answer to the read of " + batch;
        continue;
      }
      return r->kvs[0].value == kFenced ? 0 : r->kvs[0].createRevision;
    } while (Clock::now() < deadline && pause(kPause));
    return failure("whether the write landed is unknown (" + why + ")");
  }

  // Writes s into the empty prefix: one transaction when it fits, else claimed by a marker
  // key, written in parts, and ended by the manifest key. Gives the revision of the manifest
  // key, or 0 when the prefix was not empty.
  std::expected<int64_t, store::Error> importState(const Snapshot& s) {
    KeyMap all = keysOf(layout, s);
    auto manifest = all.extract(layout.manifestKey());
    TxnRequest whole = guarded(prefixEmpty(layout));
    for (auto& [key, value] : all) whole.success.push_back(Put{key, value});
    whole.success.push_back(Put{manifest.key(), manifest.mapped()});
    if (withinLimits(whole)) {
      auto t = txn(writes, whole);
      if (!t) return std::unexpected(t.error());
      return t->succeeded ? t->header.revision : 0;
    }
    const std::string marker = importKey();
    const std::string id = randomId();
    auto claim = txn(writes, guarded(prefixEmpty(layout), {Put{marker, id}}));
    if (!claim) return std::unexpected(claim.error());
    if (!claim->succeeded) return 0;
    Compare ours;
    ours.key = marker;
    ours.target = Compare::Target::Value;
    ours.value = id;
    TxnRequest part = guarded(ours);
    auto flush = [&]() -> store::Result {
      auto t = txn(writes, part);
      if (!t) return std::unexpected(t.error());
      if (!t->succeeded) return failure("import: the marker " + marker + " was changed");
      part.success.clear();
      return {};
    };
    for (auto& [key, value] : all) {
      part.success.push_back(Put{key, value});
      if (withinLimits(part)) continue;
      part.success.pop_back();
      if (auto r = flush(); !r) return std::unexpected(r.error());
      part.success.push_back(Put{key, value});
    }
    if (!part.success.empty())
      if (auto r = flush(); !r) return std::unexpected(r.error());
    part.success = {Put{manifest.key(), manifest.mapped()}, DeleteRange{marker, {}}};
    auto last = txn(writes, part);
    if (!last) return std::unexpected(last.error());
    if (!last->succeeded) return failure("import: the marker " + marker + " was changed");
    logging::logLine("etcd: imported " + settings.manifestPath + " into " + layout.prefix());
    return last->header.revision;
  }

  std::string importKey() const { return layout.prefix() + "import"; }

  // The prefix holds a state, which the mirror is about to write over the manifest file: a
  // file the mirror did not write (nor was imported) is moved aside, never overwritten.
  store::Result keepForeignFile() {
    const std::string& path = settings.manifestPath;
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec) || writtenByMirror(path)) return {};
    auto moved = setAside(path);
    if (!moved)
      return failure(
          path + " is not the mirror of " + layout.prefix() +
          " and would be overwritten by it, and cannot be moved aside: " + moved.error());
    logging::logLine("etcd: " + path + " is not the mirror of " + layout.prefix() +
                     ", which already holds a state, and would be overwritten by it: moved to " +
                     *moved + "; the shared state is served and mirrored");
    return {};
  }

  error::Result<store::Opened> open(std::shared_ptr<const Snapshot> initial, store::Current cur) {
    current = std::move(cur);
    const auto deadline = Clock::now() + settings.startTimeout;
    bool imported = false;
    for (;; pause(kPause)) {
      auto loaded = loadAll(reads, layout);
      if (!loaded) {
        if (Clock::now() > deadline)
          return failure("cannot load " + layout.prefix() + ": " + loaded.error());
        continue;
      }
      if (loaded->manifestMod != 0 || !loaded->keys.empty()) {
        if (loaded->manifestMod == 0) {  // another instance is importing
          if (Clock::now() > deadline)
            return failure(layout.prefix() +
                           " holds no manifest key (an import that did not end? " +
                           "it is done when " + importKey() + " is deleted)");
          continue;
        }
        if (auto r = keepForeignFile(); !r) return std::unexpected(std::move(r.error()));
        locking::MutexLock lock(mu);
        if (!adopt(std::move(*loaded)))
          return failure("the keys under " + layout.prefix() + " do not read as a manifest");
        break;
      }
      if (!imported && file && std::filesystem::exists(settings.manifestPath)) {
        imported = true;
        auto inFile = file->open(initial, {});
        if (!inFile) return std::unexpected(std::move(inFile.error()));
        const std::shared_ptr<const Snapshot> snap = std::move(inFile->state);
        auto at = importState(*snap);
        if (!at) return std::unexpected(at.error());
        if (*at == 0) continue;             // another instance was first
        noteMirror(settings.manifestPath);  // imported: the mirror's from now on
        auto next = std::make_shared<Snapshot>(*snap);
        next->revision = *at;
        next->history = emptyHistory();
        stampBranches(*next, nullptr, [&](const std::string&, const std::string&) { return *at; });
        locking::MutexLock lock(mu);
        pending.clear();
        mods.clear();
        for (const auto& [key, value] : keysOf(layout, *next)) mods.emplace(key, *at);
        manifestMod = *at;
        watchRevision = *at;
        base = next;
        followed = *at;
        current.push(std::move(next));
        break;
      }
      // Nothing to import: the state start-up made until the first change writes it.
      locking::MutexLock lock(mu);
      watchRevision = loaded->revision;
      base = current.read();
      if (auto history = emptyHistory(); history && !base->history) {
        auto with = std::make_shared<Snapshot>(*base);
        with->history = std::move(history);
        base = std::move(with);
        current.push(base);
      }
      break;
    }
    {
      locking::MutexLock lock(mu);
      confirmed = Clock::now();
    }
    follower = std::thread([this] { followLoop(); });
    checker = std::thread([this] { checkLoop(); });
    if (file) {
      {
        locking::MutexLock lock(mu);
        mirrorDue = followed != 0;
      }
      mirror = std::thread([this] {
        store::yieldToServing();
        mirrorLoop();
      });
    }
    return store::Opened{current.read(), true};
  }

  // The branches whose keys t put are at its revision, as the watch shows every instance;
  // the others keep theirs.
  void stampWritten(const TxnRequest& t, const Snapshot& next, const Snapshot& previous,
                    int64_t revision) {
    std::set<std::pair<std::string, std::string>> put;
    for (const Op& op : t.success) {
      auto* p = std::get_if<Put>(&op);
      auto parsed = p ? layout.parse(p->key) : std::nullopt;
      if (!parsed) continue;
      if (auto* slot = std::get_if<Slot>(&*parsed)) put.emplace(slot->product, slot->branch);
      if (auto* level = std::get_if<Level>(&*parsed))
        put.emplace(level->product, level->path.front());
    }
    stampBranches(next, &previous, [&](const std::string& product, const std::string& branch) {
      if (put.contains({product, branch})) return revision;
      const auto p = previous.products.find(product);
      if (p == previous.products.end()) return int64_t{0};
      const auto b = p->second->branches.find(branch);
      return b == p->second->branches.end() ? int64_t{0} : b->second->revision;
    });
  }

  store::Persisted persist(const Snapshot& next, const Snapshot& previous) {
    using Kind = store::Unwritten::Kind;
    auto refused = [](Kind kind, std::string message) {
      return std::unexpected(store::Unwritten{kind, failure(std::move(message)).error()});
    };
    TxnRequest t;
    if (previous.revision == 0) {  // etcd holds no state yet: all of it, into the empty prefix
      t.compare.push_back(prefixEmpty(layout));
      for (auto& [key, value] : keysOf(layout, next)) t.success.push_back(Put{key, value});
    } else {
      Compare unchanged;
      unchanged.key = layout.manifestKey();
      unchanged.number = previous.revision;  // a mod revision
      t.compare.push_back(std::move(unchanged));
      t.success = changesOf(layout, next, previous);
    }
    attachLease(t.success);
    // A key of this transaction alone: when its answer is lost, settle learns from it
    // whether it landed.
    const std::string batch = layout.writeKey(writer + "-" + std::to_string(++batches));
    Compare fresh;
    fresh.key = batch;
    fresh.target = Compare::Target::Create;
    t.compare.push_back(std::move(fresh));
    t.success.push_back(Put{batch, std::string(kLanded)});
    for (const auto& key : leftovers) t.success.push_back(DeleteRange{key, {}});
    RangeRequest theirs;
    theirs.key = layout.manifestKey();
    t.failure.push_back(std::move(theirs));
    if (!withinLimits(t))
      return refused(Kind::TooLarge, "the change is too large for one transaction");
    bool unknown = false;
    auto answer = txn(writes, t, &unknown);
    if (!answer && unknown) {
      auto landed = settle(batch);
      leftovers.push_back(batch);  // written or not, deleted by the next write
      if (!landed)
        return std::unexpected(store::Unwritten{Kind::Failed, std::move(landed.error())});
      if (*landed == 0)
        return std::unexpected(store::Unwritten{Kind::Failed, std::move(answer.error())});
      leftovers = {batch};
      stampWritten(t, next, previous, *landed);
      return store::Written{txnRequestBytes(t), *landed};
    }
    if (!answer) {
      lease = 0;  // it may be the lease that etcd no longer has
      return std::unexpected(store::Unwritten{Kind::Failed, std::move(answer.error())});
    }
    if (!answer->succeeded) {
      int64_t theirRevision = 0;
      if (!answer->responses.empty())
        if (auto* r = std::get_if<RangeResponse>(&answer->responses[0]); r && !r->kvs.empty())
          theirRevision = r->kvs[0].modRevision;
      if (theirRevision == 0)
        return refused(Kind::Failed, "another instance is importing the state");
      const auto deadline = Clock::now() + settings.requestTimeout;
      locking::MutexLock lock(mu);
      while (!stopping && followed < theirRevision && changed.waitUntil(mu, deadline)) {
      }
      if (stopping || followed < theirRevision)
        return refused(Kind::Failed,
                       "another instance changed the state, and the watch did not bring it");
      return refused(Kind::Conflict, "another instance changed the state first");
    }
    leftovers = {batch};
    stampWritten(t, next, previous, answer->header.revision);
    return store::Written{txnRequestBytes(t), answer->header.revision};
  }

  void close() {
    {
      locking::MutexLock lock(mu);
      stopping = true;
    }
    changed.notifyAll();
    watches.interrupt();
    reads.interrupt();
    checks.interrupt();
    if (checker.joinable()) checker.join();
    if (follower.joinable()) follower.join();
    if (mirror.joinable()) mirror.join();
  }
};

EtcdBackend::EtcdBackend(Settings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
EtcdBackend::~EtcdBackend() { impl_->close(); }

error::Result<store::Opened> EtcdBackend::open(std::shared_ptr<const store::Snapshot> initial,
                                               store::Current current) {
  return impl_->open(std::move(initial), std::move(current));
}

store::Persisted EtcdBackend::persist(const store::Snapshot& next,
                                      const store::Snapshot& previous) {
  return impl_->persist(next, previous);
}

void EtcdBackend::close() { impl_->close(); }
double EtcdBackend::staleness() const { return impl_->staleness(); }
std::string EtcdBackend::staleReason() const { return impl_->staleReason(); }
const Settings& EtcdBackend::settings() const { return impl_->settings; }

}  // namespace etcd
