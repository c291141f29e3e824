// The manifest file as the store's storage. Reading takes the current layout, else the
// channel layout, else the oldest layout, each converted to the current layout in memory;
// the file itself is only rewritten by the first change.
#include <malloc.h>

#include <charconv>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "json/decode.h"
#include "store/backend.h"
#include "store/branch_text.h"
#include "store/change_history_file.h"
#include "store/files.h"
#include "store/records_json.h"
#include "store/rollout_file.h"
#include "store/text.h"

namespace store {
namespace {

// Whether the document is an object with a member that fills field (by the key rules) and
// whose value is not null. Such a member shows which layout the file was written in.
bool hasMember(json::Value root, std::string_view field) {
  if (root.kind() != json::Kind::Object) return false;
  bool found = false;
  for (auto m : root.members())
    if (json::matchField(m.key, {field}) == 0) found = !m.value.isNull();  // last one counts
  return found;
}

// The last member of obj that fills field, if it is an object.
std::optional<json::Value> objectMember(json::Value obj, std::string_view field) {
  std::optional<json::Value> found;
  if (obj.kind() != json::Kind::Object) return found;
  for (auto m : obj.members())
    if (json::matchField(m.key, {field}) == 0) found = m.value;
  if (found && found->kind() != json::Kind::Object) found.reset();
  return found;
}

// Whether reading the releases tree as the oldest layout (branch, arch, bit, os) finds, where
// a release belongs, objects under keys that are no member of a release: the os level of a
// channel-layout tree, one level too high, with its releases.
bool oldestReadingDropsReleases(json::Value root) {
  auto tree = objectMember(root, kReleasesKey);
  if (!tree) return false;
  auto walk = [](auto& self, json::Value v, int depth) -> bool {
    if (v.kind() != json::Kind::Object) return false;
    for (auto m : v.members()) {
      if (depth < 5) {
        if (self(self, m.value, depth + 1)) return true;
      } else if (m.value.kind() == json::Kind::Object && !isReleaseKey(m.key)) {
        return true;
      }
    }
    return false;
  };
  return walk(walk, *tree, 1);
}

MultiManifest fromChannelLayout(ChannelLayout&& old, json::Instant now) {
  MultiManifest m;
  m.Vendor = std::move(old.Vendor);
  m.UpdatedAt = now;
  m.DefaultProduct = old.Product;
  ProductManifest p;
  p.Product = old.Product;
  p.DefaultBranch = std::move(old.DefaultBranch);
  p.DefaultChannel = std::string(firstNonEmpty({old.DefaultChannel, "stable"}));
  p.Releases = std::move(old.Releases);
  m.Products.emplace().emplace(std::move(old.Product), std::move(p));
  return m;
}

MultiManifest fromOldestLayout(OldestLayout&& old, std::string_view defaultProduct,
                               json::Instant now) {
  BranchLevel tree;
  if (old.Releases) {
    for (auto& [branch, arches] : *old.Releases) {
      auto& channel = tree[branch].emplace()["stable"].emplace();
      if (!arches) continue;
      for (auto& [arch, bits] : *arches) {
        auto& bitLevel = channel[arch].emplace();
        if (!bits) continue;
        for (auto& [bit, oses] : *bits) {
          auto& osLevel = bitLevel[bit].emplace();
          if (!oses) continue;
          for (auto& [os, release] : *oses) {
            Release& r = osLevel[os] = std::move(release);
            r.ChannelHint = "stable";
          }
        }
      }
    }
  }
  std::string name(firstNonEmpty({old.Product, defaultProduct}));
  if (name.empty()) name = "Product";
  MultiManifest m;
  m.Vendor = std::move(old.Vendor);
  m.UpdatedAt = now;
  m.DefaultProduct = name;
  ProductManifest p;
  p.Product = name;
  p.DefaultBranch = std::move(old.DefaultBranch);
  p.DefaultChannel = "stable";
  p.Releases = std::move(tree);
  m.Products.emplace().emplace(std::move(name), std::move(p));
  return m;
}

// The state the manifest file at path holds, in whichever layout (an older one stamped with
// clock's time); initial when there is no file. currentLayout: whether it was read in the
// current one.
error::Result<std::shared_ptr<const Snapshot>> readState(const std::string& path,
                                                         std::shared_ptr<const Snapshot> initial,
                                                         Clock clock, bool& currentLayout) {
  currentLayout = false;
  auto bytes = readFile(path);
  if (!bytes) {
    if (bytes.error().kind == Error::Kind::NotFound) return initial;
    return std::unexpected(std::move(bytes.error()));
  }
  auto invalid = [](const std::string& why) {
    return error::fail(Error::Kind::Invalid, "invalid manifest json: " + why);
  };
  auto doc = json::parseWhole(*bytes);
  if (!doc) return invalid(doc.error().message);
  const json::Value root = doc->root();
  auto state = [](MultiManifest&& m) {
    return std::make_shared<const Snapshot>(Snapshot::fromManifest(std::move(m)));
  };

  MultiManifest current;
  json::Decoder asCurrent(false);
  if (read(asCurrent, root, current, "") && current.Products) {
    currentLayout = true;
    return state(std::move(current));
  }
  // A file that names its products is in the current layout even when a value in it is
  // damaged; converting it as an older layout would drop its products at the first change.
  if (!asCurrent.result() && hasMember(root, kProductsKey))
    return invalid(asCurrent.result().error().message);

  ChannelLayout channelLayout;
  json::Decoder asChannel(false);
  if (read(asChannel, root, channelLayout, "") && channelLayout.Releases)
    return state(fromChannelLayout(std::move(channelLayout), clock()));

  OldestLayout oldest;
  json::Decoder asOldest(false);
  if (!read(asOldest, root, oldest, "")) return invalid(asOldest.result().error().message);
  // Reading a channel-layout file as the oldest layout puts each os level where a release
  // belongs and skips its releases as unknown members. Such a file failed the channel layout
  // only through a damaged value; refuse it rather than lose its releases.
  if (!asChannel.result() && oldestReadingDropsReleases(root))
    return invalid(asChannel.result().error().message);
  return state(fromOldestLayout(std::move(oldest), initial->DefaultProduct, clock()));
}

// Gives revision to every branch no reader has seen yet. (A branch a failed write of the
// counter made keeps the revision it was copied with until a later write changes it.)
void stampRevision(const Snapshot& s, const Snapshot* previous, int64_t revision) {
  eachNewBranch(s, previous, [&](const BranchNode& b) { b.revision = revision; });
}

class FileBackend final : public Backend {
 public:
  FileBackend(std::string path, bool countRevisions, Clock clock, bool rollouts,
              std::optional<size_t> historyKeep)
      : path_(std::move(path)),
        countRevisions_(countRevisions),
        clock_(clock),
        rollouts_(rollouts) {
    if (historyKeep)
      history_ = std::make_unique<HistoryFile>(path_ + ".history.jsonl", *historyKeep);
  }

  error::Result<Opened> open(std::shared_ptr<const Snapshot> initial, Current) override {
    if (countRevisions_) {
      auto counted = readCounter();
      if (!counted) return std::unexpected(std::move(counted.error()));
      revision_ = *counted;
    }
    bool currentLayout = false;
    auto state = readState(path_, std::move(initial), clock_, currentLayout);
    if (!state) return std::unexpected(std::move(state.error()));
    eachNewBranch(**state, nullptr, keepAsText);
    ::malloc_trim(0);  // the file's bytes, its parsed form and the records read from it
    if (countRevisions_) {
      auto at = std::make_shared<Snapshot>(**state);
      at->revision = revision_;
      stampRevision(*at, nullptr, revision_);
      *state = std::move(at);
    }
    if (rollouts_) {
      auto with = std::make_shared<Snapshot>(**state);
      if (auto r = openRollouts(rolloutsPath(path_), *with); !r)
        return std::unexpected(std::move(r.error()));
      *state = std::move(with);
    }
    if (history_) {
      auto history =
          history_->open(currentLayout ? std::optional((*state)->UpdatedAt) : std::nullopt,
                         rollouts_ ? state->get() : nullptr);
      if (!history) return std::unexpected(std::move(history.error()));
      auto with = std::make_shared<Snapshot>(**state);
      with->history = std::move(*history);
      *state = std::move(with);
    }
    return Opened{std::move(*state), false};
  }

  // The whole file: the text between the branches made again, each branch's text kept from
  // the write before unless its node is new.
  Persisted persist(const Snapshot& next, const Snapshot& previous) override {
    auto failed = [](Error e) { return std::unexpected(Unwritten{Unwritten::Kind::Failed, e}); };
    // The entries first: a crash before the manifest or the rollouts file is written leaves
    // entries later than what it holds, which the next start marks as never applied.
    if (history_ && next.history) {
      if (auto r = makeDirs(dirName(path_)); !r) return failed(std::move(r.error()));
      if (auto r = history_->store(*next.history); !r) return failed(std::move(r.error()));
    }
    if (!rollouts_) return persistManifest(next, previous);
    // The manifest first: a crash before the rollouts file is written leaves rollouts that
    // opening recognises as ended (rollout_file.h).
    manifestDirty_ = manifestDirty_ || !sameManifest(next, previous);
    rolloutsDirty_ = rolloutsDirty_ || next.rollouts != previous.rollouts;
    Written written{0, revision_};
    if (manifestDirty_) {
      auto w = persistManifest(next, previous);
      if (!w) return w;
      manifestDirty_ = false;
      written = *w;
    }
    if (rolloutsDirty_) {
      if (auto r = makeDirs(dirName(path_)); !r) return failed(std::move(r.error()));
      auto bytes = writeRollouts(rolloutsPath(path_), next);
      if (!bytes) return failed(std::move(bytes.error()));
      rolloutsDirty_ = false;
      written.bytes += *bytes;
    }
    return written;
  }

 private:
  Persisted persistManifest(const Snapshot& next, const Snapshot& previous) {
    auto failed = [](Error e) { return std::unexpected(Unwritten{Unwritten::Kind::Failed, e}); };
    if (auto r = makeDirs(dirName(path_)); !r) return failed(std::move(r.error()));
    if (countRevisions_) {
      if (auto r = writeFileAtomic(counterPath(), std::to_string(revision_ + 1) + "\n"); !r)
        return failed(std::move(r.error()));
      stampRevision(next, &previous, ++revision_);
    }
    textKeeper_.keepNew(next, &previous);
    auto file = AtomicFile::create(path_);
    if (!file) return failed(std::move(file.error()));
    keepTexts(next);
    std::deque<std::string> glue;  // text between the branches' pieces
    std::vector<std::string_view> pieces;
    std::string buffer;
    json::Writer w(buffer, true);
    auto keep = [&](std::string_view piece) {
      if (piece.empty()) return;
      if (piece.data() == buffer.data()) piece = glue.emplace_back(piece);
      pieces.push_back(piece);
    };
    w.flushEvery(SIZE_MAX, keep);
    write(w, next, [&](json::Writer& out, const BranchNode& b) {
      out.splice(b.text ? std::string_view(b.text->text) : texts_.at(&b).text);
    });
    keep(buffer);
    if (auto r = file->append(pieces); !r) return failed(std::move(r.error()));
    if (auto r = file->commit(); !r) return failed(std::move(r.error()));
    uint64_t bytes = 0;
    for (std::string_view piece : pieces) bytes += piece.size();
    return Written{bytes, revision_};
  }

  struct KeptText {
    std::shared_ptr<const BranchNode> node;  // held so that its address names no other node
    std::string text;
  };

  // Makes texts_ hold the text of every branch of s that keeps records (those that readers
  // saw before this backend wrote them: the state of other writers).
  void keepTexts(const Snapshot& s) {
    std::unordered_map<const BranchNode*, KeptText> kept;
    for (const auto& [name, p] : s.products) {
      for (const auto& [branch, node] : p->branches) {
        if (node->text) continue;
        auto it = texts_.find(node.get());
        if (it != texts_.end()) {
          kept.emplace(node.get(), std::move(it->second));
          continue;
        }
        KeptText& t = kept[node.get()];
        t.node = node;
        json::Writer w(t.text, true, kBranchDepth);
        writeChannels(w, node->records);
        t.text.shrink_to_fit();
      }
    }
    texts_.swap(kept);
  }

  std::string counterPath() const { return path_ + ".revision"; }

  error::Result<int64_t> readCounter() const {
    auto text = readFile(counterPath());
    if (!text && text.error().kind == Error::Kind::NotFound) return 1;  // no write counted yet
    if (!text) return std::unexpected(std::move(text.error()));
    int64_t n = -1;
    const char* end = text->data() + text->size();
    if (!text->empty() && text->back() == '\n') --end;
    auto [at, ec] = std::from_chars(text->data(), end, n);
    if (ec != std::errc() || at != end || n < 0)
      return error::fail(Error::Kind::Invalid, counterPath() + ": not a revision number");
    return n;
  }

  const std::string path_;
  const bool countRevisions_;
  const Clock clock_;
  const bool rollouts_;
  std::unique_ptr<HistoryFile> history_;  // with the history on
  int64_t revision_ = 0;                  // of the last write, or the opened one
  // Parts of the state memory holds and the files may not (a write failed, or none was made
  // yet: the first persist writes the manifest, as one in an older layout must be).
  bool manifestDirty_ = true;
  bool rolloutsDirty_ = false;
  TextKeeper textKeeper_;
  std::unordered_map<const BranchNode*, KeptText> texts_;  // of the last state written
};

}  // namespace

std::unique_ptr<Backend> fileBackend(std::string path, bool countRevisions, Clock clock,
                                     bool rollouts, std::optional<size_t> historyKeep) {
  return std::make_unique<FileBackend>(std::move(path), countRevisions, clock, rollouts,
                                       historyKeep);
}

}  // namespace store
