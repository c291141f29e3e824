// The follower: the watch and what each of its messages changes, the loads of the whole
// state, the freshness check, and the mirror of the state into the manifest file.
#include <malloc.h>

#include <set>

#include "logging/log.h"
#include "store/etcd/backend_impl.h"
#include "store/etcd/mirror_file.h"
#include "store/rollout_file.h"

namespace etcd {
namespace {

// The freshness check: how often, and how long the watch may take to bring a change the
// check found before it is opened again.
constexpr std::chrono::milliseconds kCheckEvery{1000};
constexpr std::chrono::milliseconds kWatchLag{300};
constexpr std::chrono::milliseconds kLongestPause{10'000};  // between reloads that failed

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

// stampBranches with each branch's revision as its keys in mods give it.
void stampFromKeys(const Snapshot& s, const Snapshot* base, const Layout& l, const ModMap& mods) {
  stampBranches(s, base, [&](const std::string& product, const std::string& branch) {
    return branchRevision(l, mods, product, branch);
  });
}

}  // namespace

void EtcdBackend::Impl::noteSkipped(const Skipped& skipped) {
  for (const auto& key : skipped)
    if (reported.insert(key).second)
      logging::logLine("etcd: the key " + key + " does not read as part of the state; left out");
}

void EtcdBackend::Impl::touch(std::string_view key) {
  if (!touched.note(layout, key)) noteSkipped({std::string(key)});
}

bool EtcdBackend::Impl::advance(const KeyMap* whole) {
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

bool EtcdBackend::Impl::adopt(Loaded loaded) {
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

bool EtcdBackend::Impl::apply(const WatchResponse& w) {
  locking::MutexLock lock(mu);
  ++watchMessages;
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

bool EtcdBackend::Impl::isStopping() {
  locking::MutexLock lock(mu);
  return stopping;
}

void EtcdBackend::Impl::reload() {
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

void EtcdBackend::Impl::followLoop() {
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
    if (!fault.empty()) logging::logLine("etcd: watch on " + c.server().authority() + ": " + fault);
    watches.moveOn();
    pause(kPause);
  }
}

void EtcdBackend::Impl::checkLoop() {
  bool stale = false;
  bool confirmedLast = true;
  uint64_t messagesBefore = 0;  // watchMessages at the check before
  while (pause(confirmedLast ? kCheckEvery : kPause)) {
    const auto sentAt = Clock::now();
    RangeRequest r;
    r.key = layout.manifestKey();
    r.keysOnly = true;
    std::string why;
    bool reopen = false;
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
      confirmedLast = why.empty();
      // A lagging watch that brought nothing since the check before is opened again; one
      // that brings messages is left to catch up.
      reopen = why.starts_with("the watch") && watchMessages == messagesBefore;
      messagesBefore = watchMessages;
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
    if (reopen) {
      logging::logLine("etcd: " + why + "; opening the watch again");
      watches.cancel();
    }
  }
}

double EtcdBackend::Impl::staleness() {
  locking::MutexLock lock(mu);
  return std::chrono::duration<double>(Clock::now() - confirmed).count();
}

std::string EtcdBackend::Impl::staleReason() {
  locking::MutexLock lock(mu);
  return staleWhy;
}

void EtcdBackend::Impl::mirrorLoop() {
  int64_t written = -1;
  // The rollouts the rollouts file holds, once the mirror wrote it.
  std::optional<std::shared_ptr<const store::RolloutMap>> rolloutsWritten;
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
    if (r) noteMirror(settings.manifestPath);
    // After the manifest, as the file mode writes them: a crash between leaves rollouts that
    // its start recognises as ended.
    store::Result rollouts;
    if (r && settings.rollouts && rolloutsWritten != snap->rollouts) {
      auto bytes = store::writeRollouts(store::rolloutsPath(settings.manifestPath), *snap);
      if (bytes)
        rolloutsWritten = snap->rollouts;
      else
        rollouts = std::unexpected(std::move(bytes.error()));
    }
    if (r && rollouts) {
      written = snap->revision;
      lastFault.clear();
      continue;
    }
    const std::string fault = r ? rollouts.error().message : r.error().error.message;
    if (fault != lastFault) {
      lastFault = fault;
      logging::logLine("etcd: mirror " + settings.manifestPath + ": " + lastFault);
    }
  }
}

}  // namespace etcd
