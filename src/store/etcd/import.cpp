// Start-up: the shared state loaded, or the manifest file imported into an empty prefix.
#include <filesystem>

#include "logging/log.h"
#include "store/background.h"
#include "store/change_history.h"
#include "store/etcd/backend_impl.h"
#include "store/etcd/mirror_file.h"
#include "store/rollout_file.h"

namespace etcd {

// Brings an instance to its first served state, then starts its threads. open polls loadAll until
// it finds a state to adopt, or an empty prefix, into which it imports the manifest file when
// there is one and otherwise keeps the current state as its base. importState writes all keys in
// one guarded transaction if they fit; if not, it claims the prefix with a marker key and sends
// them in parts, the manifest key last, so that keys without a manifest key tell other instances
// to wait. The fields set under mu are what the threads go on from, so the threads start last.
std::expected<int64_t, store::Error> EtcdBackend::Impl::importState(const Snapshot& s) {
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

std::string EtcdBackend::Impl::importKey() const { return layout.prefix() + "import"; }

// Null when the layout keeps no history, which callers take as "history off"; otherwise a history
// with no entries that is already set to the layout's count.
std::shared_ptr<const store::History> EtcdBackend::Impl::emptyHistory() const {
  if (!layout.historyKeep()) return nullptr;
  auto h = std::make_shared<store::History>();
  h->keep = *layout.historyKeep();
  h->seqByRevision = true;
  return h;
}

// Must run before the mirror thread starts, since that thread would write over the file. An empty
// path means there is no file to protect, and a file that still matches its note is the mirror's
// own.
store::Result EtcdBackend::Impl::keepForeignFile() {
  const std::string& path = settings.manifestPath;
  if (path.empty() || writtenByMirror(path)) return {};
  // The rollouts file goes with its manifest: the mirror's only beside the mirror's manifest.
  std::vector<std::string> foreign{path};
  if (settings.rollouts) foreign.push_back(store::rolloutsPath(path));
  for (const std::string& one : foreign) {
    std::error_code ec;
    // With the error code form, a file that is absent or cannot be examined reads as not there and
    // is passed over.
    if (!std::filesystem::exists(one, ec)) continue;
    auto moved = setAside(one);
    if (!moved)
      return failure(
          one + " is not the mirror of " + layout.prefix() +
          " and would be overwritten by it, and cannot be moved aside: " + moved.error());
    logging::logLine("etcd: " + one + " is not the mirror of " + layout.prefix() +
                     ", which already holds a state, and would be overwritten by it: moved to " +
                     *moved + "; the shared state is served and mirrored");
  }
  return {};
}

// Copies the file's history, since the snapshot read from the file is shared and const; a file
// without one starts the empty history.
std::shared_ptr<const store::History> EtcdBackend::Impl::importedHistory(
    const std::shared_ptr<const store::History>& read) const {
  if (!layout.historyKeep() || !read) return emptyHistory();
  auto h = std::make_shared<store::History>(*read);
  h->seqByRevision = true;  // from the file's last seq on: the seqs only grow
  // added lists entries still to be written by the next change. The import has already written the
  // whole history through keysOf, so leaving them here would put them twice.
  h->added.clear();
  return h;
}

error::Result<store::Opened> EtcdBackend::Impl::open(std::shared_ptr<const Snapshot> initial,
                                                     store::Current cur) {
  current = std::move(cur);
  // The deadline is looked at only after a failed load or while the manifest key is missing, so at
  // least one load is always tried.
  const auto deadline = Clock::now() + settings.startTimeout;
  bool imported = false;
  // The pause stands in the loop's step, so that each continue below waits before it loads again.
  for (;; pause(kPause)) {
    auto loaded = loadAll(reads, layout);
    if (!loaded) {
      if (Clock::now() > deadline)
        return failure("cannot load " + layout.prefix() + ": " + loaded.error());
      continue;
    }
    // Any key under the prefix, even without a manifest key, means the prefix is taken and the
    // file must not be imported.
    if (loaded->manifestMod != 0 || !loaded->keys.empty()) {
      if (loaded->manifestMod == 0) {  // another instance is importing
        if (Clock::now() > deadline)
          return failure(layout.prefix() + " holds no manifest key (an import that did not end? " +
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
      // Set before the attempt, so the file is read at most once; after a lost race the later
      // rounds load what the winner wrote.
      imported = true;
      // As the file mode reads it: its rollouts file and history too, when they are on.
      auto inFile = store::fileBackend(settings.manifestPath, false, &json::Instant::nowUTC,
                                       settings.rollouts, settings.historyKeep)
                        ->open(initial, {});
      if (!inFile) return std::unexpected(std::move(inFile.error()));
      const std::shared_ptr<const Snapshot> snap = std::move(inFile->state);
      auto at = importState(*snap);
      if (!at) return std::unexpected(at.error());
      // 0 means the prefix was no longer empty when the transaction ran. Nothing was written, so
      // the loop goes back to loading.
      if (*at == 0) continue;             // another instance was first
      noteMirror(settings.manifestPath);  // imported: the mirror's from now on
      auto next = std::make_shared<Snapshot>(*snap);
      next->revision = *at;
      next->history = importedHistory(snap->history);
      stampBranches(*next, nullptr, [&](const std::string&, const std::string&) { return *at; });
      locking::MutexLock lock(mu);
      pending.clear();
      mods.clear();
      // The keys are spelled from next, after its history was replaced, and each is recorded at
      // the import's last revision, the same one that the manifest and the watch take.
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
    // The watch position is the revision of the load that found nothing, so a first write by
    // another instance comes after it. followed is not set on this path.
    watchRevision = loaded->revision;
    base = current.read();
    if (auto history = emptyHistory(); history && !base->history) {
      // The snapshot is shared with readers, so the empty history goes into a copy that is then
      // pushed as the current state.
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
      // A state that came from etcd, adopted or imported, is to be mirrored at once. Set before
      // the thread starts, so that its first look already sees it.
      mirrorDue = followed != 0;
    }
    mirror = std::thread([this] {
      store::yieldToServing();
      mirrorLoop();
    });
  }
  return store::Opened{current.read(), true};
}

}  // namespace etcd
