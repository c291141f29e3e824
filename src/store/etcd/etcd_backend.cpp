#include "store/etcd/etcd_backend.h"

#include <filesystem>
#include <random>
#include <thread>

#include "client/client.h"
#include "locking/mutex.h"
#include "logging/log.h"
#include "store/background.h"
#include "store/etcd/gateway.h"
#include "store/etcd/layout.h"
#include "store/etcd/state.h"

namespace etcd {
namespace {

using Clock = std::chrono::steady_clock;
using store::Snapshot;

// An idle watch gets no byte for as long as etcd sends no progress notification; after this
// it is opened again (which also finds a connection that died without a word).
constexpr std::chrono::milliseconds kWatchSilence{30'000};
constexpr std::chrono::milliseconds kConnectTimeout{500};
constexpr std::chrono::milliseconds kPause{300};  // between attempts that failed
constexpr int64_t kPageKeys = 1000;               // keys per range answer when loading

std::unexpected<store::Error> failure(std::string message) {
  return std::unexpected(store::Error{"etcd: " + std::move(message), store::Error::Kind::Storage});
}

client::Request post(const client::Url& url, std::string_view path, std::string body) {
  client::Request r;
  r.method = "POST";
  r.target = url.target(path);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

// Clients of every endpoint, used one at a time from one thread: the current one until it
// fails, then the next.
class Endpoints {
 public:
  Endpoints(const std::vector<client::Url>& urls, std::chrono::milliseconds ioTimeout) {
    client::Options options;
    options.connectTimeout = kConnectTimeout;
    options.ioTimeout = ioTimeout;
    for (const auto& url : urls) clients_.push_back(std::make_unique<client::Client>(url, options));
  }

  client::Client& current() { return *clients_[at_]; }
  void moveOn() { at_ = (at_ + 1) % clients_.size(); }
  void interrupt() {
    for (auto& c : clients_) c->interrupt();
  }

  // The body of the answer to a POST of body to path (an error answer's too), or why none
  // came. Moves on to the next endpoint when one cannot be reached, and after any failure
  // when the request may be repeated (it changes nothing).
  std::expected<std::string, std::string> send(std::string_view path, const std::string& body,
                                               bool repeatable) {
    std::string why;
    for (size_t tried = 0; tried < clients_.size(); ++tried) {
      auto& c = current();
      auto answer = c.send(post(c.server(), path, body));
      if (answer) return std::move(answer->body);
      why = c.server().authority() + ": " + answer.error().message;
      moveOn();
      if (answer.error().kind != client::Failure::Connect && !repeatable) break;
    }
    return std::unexpected(why);
  }

 private:
  std::vector<std::unique_ptr<client::Client>> clients_;
  size_t at_ = 0;
};

// The whole prefix at one revision, a page at a time.
struct Loaded {
  KeyMap keys;
  int64_t revision = 0;  // of the answer
  int64_t manifestMod = 0;
};

std::expected<Loaded, std::string> loadAll(Endpoints& endpoints, const Layout& layout) {
  RangeRequest r;
  r.key = layout.prefix();
  r.rangeEnd = rangeEnd(layout.prefix());
  r.limit = kPageKeys;
  Loaded out;
  for (;;) {
    auto body = endpoints.send(kRangePath, rangeRequestJson(r), true);
    if (!body) return std::unexpected(body.error());
    auto answer = parseRangeResponse(*body);
    if (!answer) return std::unexpected(answer.error().message);
    if (r.revision == 0) r.revision = out.revision = answer->header.revision;
    for (auto& kv : answer->kvs) {
      if (kv.key == layout.manifestKey()) out.manifestMod = kv.modRevision;
      out.keys.insert_or_assign(std::move(kv.key), std::move(kv.value));
    }
    if (!answer->more || answer->kvs.empty()) return out;
    r.key = out.keys.rbegin()->first + '\0';
  }
}

Compare prefixEmpty(const Layout& layout) {
  Compare c;
  c.key = layout.prefix();
  c.rangeEnd = rangeEnd(layout.prefix());
  c.target = Compare::Target::Version;
  c.number = 0;
  return c;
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
    if (!url)
      return error::fail(error::Kind::Invalid,
                         "\"" + std::string(item) + "\": " + url.error().message);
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
  store::Current current;
  // The mirror, written by its thread; open reads the file to import through it before.
  std::unique_ptr<store::Backend> file;

  locking::Mutex mu;
  locking::CondVar changed;
  // What etcd holds as far as the watch has brought it.
  KeyMap keys GUARDED_BY(mu);
  int64_t manifestMod GUARDED_BY(mu) = 0;    // of the manifest key in keys; 0: none
  int64_t watchRevision GUARDED_BY(mu) = 0;  // every change up to here is in keys
  // The state the next one is built from, and what changed in keys since.
  std::shared_ptr<const Snapshot> base GUARDED_BY(mu);
  Touched touched GUARDED_BY(mu);
  int64_t followed GUARDED_BY(mu) = 0;  // the current state is at this revision or later
  bool mirrorDue GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;

  std::thread follower, mirror;

  explicit Impl(Settings s)
      : settings(std::move(s)),
        layout(settings.prefix),
        writes(settings.endpoints, settings.requestTimeout),
        reads(settings.endpoints, settings.requestTimeout),
        watches(settings.endpoints, kWatchSilence) {
    if (!settings.manifestPath.empty()) file = store::fileBackend(settings.manifestPath);
  }

  // Waits up to d for the end of the pause or of the backend; false when it ends.
  bool pause(std::chrono::milliseconds d) EXCLUDES(mu) {
    const auto deadline = Clock::now() + d;
    locking::MutexLock lock(mu);
    while (!stopping && changed.waitUntil(mu, deadline)) {
    }
    return !stopping;
  }

  // Makes the state in keys current, built from base and what changed since. Called with mu
  // held; false when the keys do not read as a state.
  bool advance() REQUIRES(mu) {
    if (manifestMod == 0 || touched.empty()) return true;  // empty, or an import under way
    auto cur = current.read();
    if (cur->revision < manifestMod) {
      auto next = rebuild(layout, keys, base->revision == 0 ? Snapshot{} : *base, touched);
      if (!next) {
        logging::logLine("etcd: " + next.error().message + "; loading everything again");
        return false;
      }
      next->revision = manifestMod;
      cur = std::make_shared<const Snapshot>(std::move(*next));
      current.push(cur);
    }
    if (cur->revision == manifestMod) {
      base = cur;
      touched = {};
    }
    followed = std::max(followed, manifestMod);
    mirrorDue = true;
    changed.notifyAll();
    return true;
  }

  // Takes what a load found as the state etcd holds. Called with mu held.
  bool adopt(Loaded loaded) REQUIRES(mu) {
    keys = std::move(loaded.keys);
    manifestMod = loaded.manifestMod;
    watchRevision = loaded.revision;
    base = std::make_shared<const Snapshot>();
    touched = {};
    for (const auto& [key, value] : keys) touched.note(layout, key);
    return advance();
  }

  // One watch message; false when the state must be loaded again.
  bool apply(const WatchResponse& w) EXCLUDES(mu) {
    locking::MutexLock lock(mu);
    if (w.events.empty()) {
      if (w.progressNotify()) watchRevision = std::max(watchRevision, w.header.revision);
      return true;
    }
    for (const auto& e : w.events) {
      if (e.kv.modRevision <= watchRevision) continue;
      if (e.type == Event::Type::Put)
        keys.insert_or_assign(e.kv.key, e.kv.value);
      else
        keys.erase(e.kv.key);
      touched.note(layout, e.kv.key);
      if (e.kv.key == layout.manifestKey())
        manifestMod = e.type == Event::Type::Put ? e.kv.modRevision : 0;
    }
    watchRevision = std::max(watchRevision, w.events.back().kv.modRevision);
    return advance();
  }

  bool isStopping() EXCLUDES(mu) {
    locking::MutexLock lock(mu);
    return stopping;
  }

  // Loads everything again until it works or the backend ends.
  void reload() {
    while (!isStopping()) {
      auto loaded = loadAll(reads, layout);
      if (loaded) {
        locking::MutexLock lock(mu);
        if (adopt(std::move(*loaded))) return;
      } else {
        logging::logLine("etcd: loading " + layout.prefix() + ": " + loaded.error());
      }
      pause(kPause);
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
      auto answer = c.send(post(c.server(), kWatchPath, watchCreateRequestJson(create)),
                           [&](const client::Response& head, std::string_view piece) {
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
      } else if (r.error().error.message != lastFault) {
        lastFault = r.error().error.message;
        logging::logLine("etcd: mirror " + settings.manifestPath + ": " + lastFault);
      }
    }
  }

  // Sends t; its answer, or the failure as the store answers it.
  std::expected<TxnResponse, store::Error> txn(Endpoints& endpoints, const TxnRequest& t) {
    auto body = endpoints.send(kTxnPath, txnRequestJson(t), false);
    if (!body) return failure(body.error());
    auto answer = parseTxnResponse(*body);
    if (!answer) return failure(answer.error().message);
    return std::move(*answer);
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
    std::random_device random;
    const std::string id = std::to_string(random()) + "-" + std::to_string(random());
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
        if (*at == 0) continue;  // another instance was first
        auto next = std::make_shared<Snapshot>(*snap);
        next->revision = *at;
        locking::MutexLock lock(mu);
        keys = keysOf(layout, *next);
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
      break;
    }
    follower = std::thread([this] { followLoop(); });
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
    RangeRequest theirs;
    theirs.key = layout.manifestKey();
    t.failure.push_back(std::move(theirs));
    if (!withinLimits(t))
      return refused(Kind::TooLarge, "the change is too large for one transaction");
    auto answer = txn(writes, t);
    if (!answer) return std::unexpected(store::Unwritten{Kind::Failed, std::move(answer.error())});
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

}  // namespace etcd
