/*
 * Turns a Snapshot into etcd keys and values and back, whole or in part. keysOf spells out a full
 * state, and changesOf gives the operations between two, skipping products and branches whose
 * shared pointers are the same. For the way back, Touched::note collects which records a set of
 * keys concerns, keysFor spells base's keys for those with pending changes laid over them, and
 * rebuild reads such keys over a copy of base; stateOf is a rebuild from nothing. Nodes are shared
 * between snapshots, so a changed one is always built anew and never edited in place.
 */
#include "store/etcd/state.h"

#include <algorithm>
#include <charconv>

#include "json/decode.h"
#include "json/fields.h"
#include "json/reader.h"
#include "json/writer.h"
#include "store/branch_text.h"
#include "store/change_history.h"
#include "store/records_json.h"

namespace etcd {
namespace {

using store::BranchNode;
using store::ProductNode;
using store::Snapshot;

constexpr std::string_view kNull = "null";
constexpr std::string_view kEmpty = "{}";

// The manifest's and a product's own members, as the file writes them (empty defaults left
// out); a member left out reads back as empty.
std::string manifestValue(const Snapshot& s) {
  std::string out;
  json::Writer w(out, false);
  w.beginObject();
  json::writeFields(w, s, store::manifestHead<Snapshot>);
  w.endObject();
  return out;
}

std::string productValue(const ProductNode& p) {
  // A product that is null in the manifest is the bare text null, which readProduct turns back
  // into hasRecord = false.
  if (!p.hasRecord) return std::string(kNull);
  std::string out;
  json::Writer w(out, false);
  w.beginObject();
  json::writeFields(w, p, store::productHead<ProductNode>);
  // The releases member is written only to say that it is null. Left out, it reads back as
  // present, and the branches come from their own keys.
  if (!p.hasReleases) {
    w.key(store::kReleasesKey);
    w.null();
  }
  w.endObject();
  return out;
}

// Gives a key to each release, and to a level only where nothing lies below it. A branch "main"
// whose one channel "beta" is empty gives levels/<P>/main/beta with "{}" and no key for main
// itself, since the deeper key implies it.
void branchKeys(const Layout& l, const std::string& product, const std::string& branch,
                const BranchNode& b, KeyMap& out) {
  auto level = [&](std::vector<std::string> path, bool null) {
    out[l.levelKey({product, std::move(path)})] = std::string(null ? kNull : kEmpty);
  };
  // Stands outside the call because the reference recordsOf returns may point into it, and so it
  // has to outlive the loops.
  std::optional<store::ChannelLevel> decoded;
  const auto& channels = store::recordsOf(b, decoded);
  // No map at all is a null level, a map without entries an empty one; the two are kept apart down
  // the whole tree.
  if (!channels || channels->empty()) return level({branch}, !channels);
  for (const auto& [c, arches] : *channels) {
    if (!arches || arches->empty()) {
      level({branch, c}, !arches);
      continue;
    }
    for (const auto& [a, bits] : *arches) {
      if (!bits || bits->empty()) {
        level({branch, c, a}, !bits);
        continue;
      }
      for (const auto& [bit, oses] : *bits) {
        if (!oses || oses->empty()) {
          level({branch, c, a, bit}, !oses);
          continue;
        }
        for (const auto& [os, release] : *oses)
          out[l.slotKey({product, branch, c, a, bit, os})] = store::toJSON(release, false);
      }
    }
  }
}

void productKeys(const Layout& l, const std::string& name, const ProductNode& p, KeyMap& out) {
  out[l.productKey(name)] = productValue(p);
  for (const auto& [branch, node] : p.branches) branchKeys(l, name, branch, *node, out);
}

void rememberedKeys(const Layout& l, const Snapshot& s, KeyMap& out) {
  if (!s.remembered) return;
  for (const auto& [digest, r] : *s.remembered) {
    std::string value;
    json::Writer w(value, false);
    w.beginObject();
    w.key("fingerprint");
    w.string(r.fingerprint);
    w.key("at");
    w.int64(r.at);
    w.endObject();
    out[l.rememberedKey(digest)] = std::move(value);
  }
}

// The entries of one transaction take distinct seqs of its revision.
static_assert(kMaxTxnOps < store::kSeqsPerRevision);

std::string entryValue(const store::HistoryEntry& e) {
  std::string out;
  json::Writer w(out, false);
  store::write(w, e);
  return out;
}

void historyKeys(const Layout& l, const Snapshot& s, KeyMap& out) {
  // The layout decides: with its history off, a history the snapshot still carries is not written.
  if (!l.historyKeep() || !s.history) return;
  for (const auto& [subject, log] : s.history->subjects)
    for (const store::EntryPtr& e : *log) out[l.historyKey(e->seq)] = entryValue(*e);
}

// The entries next added (those it still keeps), and the entries of the same subjects that
// previous kept and next dropped.
void historyChanges(const Layout& l, const Snapshot& next, const Snapshot& previous,
                    std::vector<Op>& ops) {
  // The same pointer means that the change made no entry, so added, which may be left from an
  // earlier change, is not looked at.
  if (!l.historyKeep() || !next.history || next.history == previous.history) return;
  std::set<std::string, std::less<>> subjects;
  for (const store::EntryPtr& e : next.history->added) {
    const std::string subject = store::subjectKey(*e);
    // Relies on each added entry's subject being in next with at least one entry kept: at would
    // throw, and front needs an element.
    const auto& kept = *next.history->subjects.at(subject);
    // With a keep of 2 and entries 11, 12 and 13 added to one subject, the log starts at 12, so 11
    // is never put.
    if (e->seq >= kept.front()->seq) ops.push_back(Put{l.historyKey(e->seq), entryValue(*e)});
    // Only the first added entry of a subject goes on to the deletes, so each dropped entry is
    // deleted once.
    if (!subjects.insert(subject).second || !previous.history) continue;
    auto old = previous.history->subjects.find(subject);
    if (old == previous.history->subjects.end()) continue;
    // If previous kept 5 and 8 and next keeps 8 and 11, only 5 lies below the new front and is
    // deleted.
    for (const store::EntryPtr& dropped : *old->second)
      if (dropped->seq < kept.front()->seq)
        ops.push_back(DeleteRange{l.historyKey(dropped->seq), {}});
  }
}

// The history the keys hold, keeping layout's count per subject; base's count of rollbacks
// carried on with those made since.
std::shared_ptr<const store::History> readHistory(const Layout& l, const KeyMap& keys,
                                                  const Snapshot& base, Skipped& skipped);

// base's history with the entries of seqs read again from keys: each there added (or put in
// place of base's), each missing or unreadable dropped. Only those keys are read.
std::shared_ptr<const store::History> followHistory(const Layout& l, const KeyMap& keys,
                                                    const Snapshot& base,
                                                    const std::set<int64_t>& seqs,
                                                    Skipped& skipped);

// A rollout's value: its stored form (store/rollout.h), slot texts included.
void rolloutKeys(const Layout& l, const Snapshot& s, KeyMap& out) {
  // A null table stands for no rollouts; rebuild gives the same null back when it finds none.
  if (!s.rollouts) return;
  for (const auto& [slot, node] : *s.rollouts) {
    std::string value;
    json::Writer w(value, false);
    store::writeRollout(w, slot, node->rollout, std::nullopt, true);
    out[l.rolloutKey({slot[0], slot[1], slot[2], slot[3], slot[4], slot[5]})] = std::move(value);
  }
}

// The puts and deletes that make `from` into `to`.
void diff(const KeyMap& to, const KeyMap& from, std::vector<Op>& ops) {
  // An equal value is not put again, so its key keeps its mod_revision. The comparison is of
  // texts, so the writers above have to give the same text for the same record.
  for (const auto& [key, value] : to) {
    auto it = from.find(key);
    if (it == from.end() || it->second != value) ops.push_back(Put{key, value});
  }
  for (const auto& [key, value] : from)
    if (!to.contains(key)) ops.push_back(DeleteRange{key, {}});
}

// --- Reading --------------------------------------------------------------------------

// A value of the manifest key or a product key: an object, read by the records' field table
// (a key of no field is skipped). A member left out reads as empty.
template <class R, size_t N>
bool readHead(std::string_view text, R& out, const std::array<json::Field<R>, N>& table,
              bool* nullReleases = nullptr) {
  auto doc = json::parseWhole(text);
  if (!doc || doc->root().kind() != json::Kind::Object) return false;
  json::Decoder d(false);
  if (!json::readRecord(d, doc->root(), out, "", table)) return false;
  // The field table does not tell a null releases member from one left out, so the members are
  // walked once more. Should the key stand twice, the last one decides.
  if (nullReleases != nullptr) {
    *nullReleases = false;
    for (auto m : doc->root().members())
      if (m.key == store::kReleasesKey) *nullReleases = m.value.isNull();
  }
  return true;
}

bool readManifest(std::string_view text, Snapshot& s) {
  // Read into a head of its own, so that a value that does not read leaves s as it was, and only
  // the manifest's three members are taken over.
  Snapshot head;
  if (!readHead(text, head, store::manifestHead<Snapshot>)) return false;
  s.Vendor = std::move(head.Vendor);
  s.UpdatedAt = head.UpdatedAt;
  s.DefaultProduct = std::move(head.DefaultProduct);
  return true;
}

bool readProduct(std::string_view text, ProductNode& p) {
  if (text == kNull) {
    p.hasRecord = false;
    return true;
  }
  bool nullReleases = false;
  if (!readHead(text, p, store::productHead<ProductNode>, &nullReleases)) return false;
  p.hasReleases = !nullReleases;
  return true;
}

// A remembered request's value: {"fingerprint":"...","at":N}.
bool readRemembered(std::string_view text, store::Remembered& r) {
  auto doc = json::parseWhole(text);
  if (!doc || doc->root().kind() != json::Kind::Object) return false;
  bool fingerprint = false, at = false;
  // Both members have to be there with the right kind; other members are passed over.
  for (auto m : doc->root().members()) {
    if (m.key == "fingerprint" && m.value.kind() == json::Kind::String) {
      r.fingerprint = std::string(m.value.text());
      fingerprint = true;
    } else if (m.key == "at" && m.value.kind() == json::Kind::Number) {
      const std::string_view t = m.value.text();
      // The whole number text must be used up, so "1.5" or "1e3", where from_chars stops early, is
      // refused, as is a value out of range.
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), r.at);
      at = ec == std::errc() && end == t.data() + t.size();
    }
  }
  return fingerprint && at;
}

std::unexpected<error::Error> invalid(std::string message) {
  return error::fail(error::Kind::Invalid, std::move(message));
}

// Visits every key of keys that starts with prefix.
template <class F>
void eachUnder(const KeyMap& keys, const std::string& prefix, F&& f) {
  // The map is sorted, so the keys of one prefix stand together and the walk ends at the first
  // that lacks it.
  for (auto it = keys.lower_bound(prefix); it != keys.end() && it->first.starts_with(prefix); ++it)
    f(it->first, it->second);
}

// Where a level key or a slot puts its value: every level above it present.
template <class Level>
Level& present(std::optional<Level>& level) {
  // A slot below a level proves that level exists, so one that is still null is made an empty map
  // and an existing one is kept.
  if (!level) level.emplace();
  return *level;
}

// One branch from its keys; null when it has none. Keys of no known form, and values that
// do not read, are left out and named in skipped.
std::shared_ptr<const BranchNode> readBranch(const Layout& l, const KeyMap& keys,
                                             const std::string& product, const std::string& branch,
                                             Skipped& skipped) {
  auto node = std::make_shared<BranchNode>();
  bool found = false;
  // Only the exact texts null and {} are level values: true for null, false for empty, none for
  // anything else, which the callers put in skipped.
  auto levelValue = [](std::string_view value) -> std::optional<bool> {
    if (value == kNull) return true;
    if (value == kEmpty) return false;
    return std::nullopt;
  };
  const std::string own = l.levelKey({product, {branch}});
  if (auto it = keys.find(own); it != keys.end()) {
    if (auto null = levelValue(it->second); !null) {
      skipped.push_back(it->first);
    } else {
      // Even a null branch is found: it exists in the tree, and its records stay unset to say so.
      found = true;
      if (!*null) node->records.emplace();
    }
  }
  // The slash keeps a branch "main" from catching the keys of "main2". A shorter key sorts before
  // those below it, and slots are read after all levels, so an emplace here does not wipe what a
  // deeper key has put in.
  eachUnder(keys, own + "/", [&](const std::string& key, const std::string& value) {
    auto parsed = l.parse(key);
    auto* level = parsed ? std::get_if<Level>(&*parsed) : nullptr;
    auto null = levelValue(value);
    if (level == nullptr || !null) {
      skipped.push_back(key);
      return;
    }
    found = true;
    const auto& p = level->path;
    // Indexing makes the channel's entry with no value, which already is the null level; only "{}"
    // gives it an empty map.
    auto& arches = present(node->records)[p[1]];
    if (p.size() == 2) {
      if (!*null) arches.emplace();
      return;
    }
    auto& bits = present(arches)[p[2]];
    if (p.size() == 3) {
      if (!*null) bits.emplace();
      return;
    }
    auto& oses = present(bits)[p[3]];
    if (!*null) oses.emplace();
  });
  // If a level key and a slot disagree, the slot wins, since present fills in every level above
  // its release.
  eachUnder(
      keys, l.slotsPrefix(product) + encodeComponent(branch) + "/",
      [&](const std::string& key, const std::string& value) {
        auto parsed = l.parse(key);
        auto* slot = parsed ? std::get_if<Slot>(&*parsed) : nullptr;
        store::Release release;
        if (slot == nullptr || !store::fromJSON(value, release, false)) {
          skipped.push_back(key);
          return;
        }
        found = true;
        present(present(present(present(node->records)[slot->channel])[slot->arch])[slot->bit])
            .insert_or_assign(slot->os, std::move(release));
      });
  // Null tells rebuild to drop the branch, also when it had keys but none of them could be read.
  if (!found) return nullptr;
  store::refresh(*node);
  store::keepAsText(*node);  // held once, as the mirror writes it
  return node;
}

// An entry's value, when it reads as the entry seq.
store::EntryPtr entryOf(std::string_view value, int64_t seq) {
  auto e = std::make_shared<store::HistoryEntry>();
  auto doc = json::parseWhole(value);
  json::Decoder d(false);
  // The seq inside the value has to be the one in its key, so that an entry copied to another key
  // is not taken twice.
  if (!doc || !store::read(d, doc->root(), *e, "") || e->seq != seq) return nullptr;
  return e;
}

std::shared_ptr<const store::History> followHistory(const Layout& l, const KeyMap& keys,
                                                    const Snapshot& base,
                                                    const std::set<int64_t>& seqs,
                                                    Skipped& skipped) {
  // Needs base to have a history; rebuild calls this only then and uses readHistory otherwise.
  const store::History& was = *base.history;
  std::vector<store::EntryPtr> put;  // in seq order
  std::set<int64_t> gone;            // base's entries that are dropped or put again
  for (const int64_t seq : seqs) {
    const std::string key = l.historyKey(seq);
    auto it = keys.find(key);
    store::EntryPtr e = it != keys.end() ? entryOf(it->second, seq) : nullptr;
    if (it != keys.end() && !e) skipped.push_back(key);
    if (e) put.push_back(std::move(e));
    // With lastSeq 40 and seqs 38 and 41 both readable, 38 is taken out here and put back below,
    // while 41 is only appended. A seq whose entry is missing or unreadable is taken out for good.
    if (!e || seq <= was.lastSeq) gone.insert(seq);
  }
  // The copy shares its logs with base, so each log changed below is first copied and then swapped
  // in.
  auto h = std::make_shared<store::History>(was);
  h->added.clear();
  if (!gone.empty()) {
    // Seldom (the history of another HISTORY_KEEP, or keys changed beside the service): the
    // subjects that held them lose them.
    for (auto& [subject, log] : h->subjects) {
      auto kept = std::make_shared<std::vector<store::EntryPtr>>();
      for (const store::EntryPtr& e : *log)
        if (!gone.contains(e->seq)) kept->push_back(e);
      // Nothing was taken out of this subject: its log stays the one shared with base.
      if (kept->size() == log->size()) continue;
      h->entries -= log->size() - kept->size();
      log = std::move(kept);
    }
    // A subject with no entries must not remain, as historyChanges reads the front of a kept log.
    std::erase_if(h->subjects, [](const auto& s) { return s.second->empty(); });
  }
  std::vector<store::EntryPtr> later, again;  // above base's newest, and put in its place
  // Splitting keeps seq order in both lists. Entries above lastSeq can go through append, while
  // older ones have to be placed among those already there.
  for (store::EntryPtr& e : put) (e->seq > was.lastSeq ? later : again).push_back(std::move(e));
  for (const store::EntryPtr& e : again) {  // into its subject at its place by seq
    auto& slot = h->subjects[store::subjectKey(*e)];
    auto log = slot ? std::make_shared<std::vector<store::EntryPtr>>(*slot)
                    : std::make_shared<std::vector<store::EntryPtr>>();
    log->insert(std::upper_bound(log->begin(), log->end(), e,
                                 [](const store::EntryPtr& a, const store::EntryPtr& b) {
                                   return a->seq < b->seq;
                                 }),
                e);
    ++h->entries;
    // Putting an entry back can take the log past keep, and then the oldest go, from the front.
    // With a keep of 2 and a log of 12 and 13, putting 11 back drops 11 again.
    if (log->size() > h->keep) {
      const size_t drop = log->size() - h->keep;
      log->erase(log->begin(), log->begin() + static_cast<std::ptrdiff_t>(drop));
      h->entries -= drop;
    }
    slot = std::move(log);
  }
  h->append(std::move(later));  // counts the rollbacks among them, drops beyond keep
  // These entries came from the keys, so none of them is left for a later change to write.
  h->added.clear();
  return h;
}

std::shared_ptr<const store::History> readHistory(const Layout& l, const KeyMap& keys,
                                                  const Snapshot& base, Skipped& skipped) {
  auto h = std::make_shared<store::History>();
  h->keep = *l.historyKeep();
  h->seqByRevision = true;
  std::vector<store::EntryPtr> entries;
  eachUnder(keys, l.historyPrefix(), [&](const std::string& key, const std::string& value) {
    auto parsed = l.parse(key);
    auto* named = parsed ? std::get_if<HistoryKey>(&*parsed) : nullptr;
    if (auto e = named ? entryOf(value, named->seq) : nullptr)
      entries.push_back(std::move(e));  // in key order, which is seq order
    else
      skipped.push_back(key);
  });
  const int64_t known = base.history ? base.history->lastSeq : 0;
  h->append(std::move(entries));
  h->added.clear();
  // Replaces whatever append counted: base's count, and then one for each kept rollback entry
  // above base's last seq.
  h->rollbacks = base.history ? base.history->rollbacks : 0;
  for (const auto& [subject, log] : h->subjects)
    for (const store::EntryPtr& e : *log)
      if (e->seq > known && e->action == "rollback") ++h->rollbacks;
  // lastSeq never falls below base's, even when the newest entries are gone from the keys, so a
  // seq is not counted as new twice.
  h->lastSeq = std::max(h->lastSeq, known);
  return h;
}

}  // namespace

// False for a key of no known form, with nothing marked. A write key gives true but marks nothing
// either, since it is no part of the state.
bool Touched::note(const Layout& layout, std::string_view key) {
  auto parsed = layout.parse(key);
  if (!parsed) return false;
  if (std::holds_alternative<ManifestKey>(*parsed)) {
    manifest = true;
  } else if (auto* p = std::get_if<ProductKey>(&*parsed)) {
    products.insert(std::move(p->product));
  } else if (auto* s = std::get_if<Slot>(&*parsed)) {
    // A slot and a level both mark their whole branch, the smallest piece that rebuild reads
    // again.
    branches.emplace(std::move(s->product), std::move(s->branch));
  } else if (auto* level = std::get_if<Level>(&*parsed)) {
    branches.emplace(std::move(level->product), std::move(level->path[0]));
  } else if (std::holds_alternative<RememberedKey>(*parsed)) {
    remembered = true;
  } else if (std::holds_alternative<RolloutKey>(*parsed)) {
    rollouts = true;
  } else if (auto* h = std::get_if<HistoryKey>(&*parsed)) {
    history = true;
    // The seqs are kept one by one, so that followHistory reads just these entries and not the
    // whole history.
    historySeqs.insert(h->seq);
  }
  return true;
}

// The manifest key is always in the result, which importState relies on when it takes it out to
// write it last.
KeyMap keysOf(const Layout& layout, const Snapshot& s) {
  KeyMap out;
  out[layout.manifestKey()] = manifestValue(s);
  for (const auto& [name, p] : s.products) productKeys(layout, name, *p, out);
  rememberedKeys(layout, s, out);
  rolloutKeys(layout, s, out);
  historyKeys(layout, s, out);
  return out;
}

std::vector<Op> changesOf(const Layout& layout, const Snapshot& next, const Snapshot& previous) {
  std::vector<Op> ops;
  ops.push_back(Put{layout.manifestKey(), manifestValue(next)});
  // An object to refer to when there is no old product, so that oldBranches can stay a reference
  // and no map is copied.
  static const decltype(ProductNode::branches) kNoBranches;
  for (const auto& [name, p] : next.products) {
    auto it = previous.products.find(name);
    const ProductNode* old = it == previous.products.end() ? nullptr : it->second.get();
    // The same node means an unchanged product, which holds only as long as nodes are not modified
    // once shared.
    if (old == p.get()) continue;
    KeyMap to, from;
    to[layout.productKey(name)] = productValue(*p);
    if (old != nullptr) from[layout.productKey(name)] = productValue(*old);
    const auto& oldBranches = old != nullptr ? old->branches : kNoBranches;
    for (const auto& [branch, node] : p->branches) {
      auto ob = oldBranches.find(branch);
      // An unchanged branch is left out of both maps. Left out of just one, diff would take its
      // keys for new or for deleted.
      if (ob != oldBranches.end() && ob->second == node) continue;
      branchKeys(layout, name, branch, *node, to);
      if (ob != oldBranches.end()) branchKeys(layout, name, branch, *ob->second, from);
    }
    // A branch that next lacks goes into from alone, so diff deletes each of its keys.
    for (const auto& [branch, node] : oldBranches)
      if (!p->branches.contains(branch)) branchKeys(layout, name, branch, *node, from);
    diff(to, from, ops);
  }
  if (next.remembered != previous.remembered) {
    KeyMap to, from;
    rememberedKeys(layout, next, to);
    rememberedKeys(layout, previous, from);
    diff(to, from, ops);
  }
  historyChanges(layout, next, previous, ops);
  if (next.rollouts != previous.rollouts) {
    KeyMap to, from;
    rolloutKeys(layout, next, to);
    rolloutKeys(layout, previous, from);
    diff(to, from, ops);
  }
  // A product that is gone takes three deletes, its own key and two ranges, however many releases
  // it had. Its rollouts are not in these ranges; their deletes come from the comparison of
  // rollouts above.
  for (const auto& [name, p] : previous.products) {
    if (next.products.contains(name)) continue;
    ops.push_back(DeleteRange{layout.productKey(name), {}});
    for (const auto& prefix : {layout.slotsPrefix(name), layout.levelsPrefix(name)})
      ops.push_back(DeleteRange{prefix, rangeEnd(prefix)});
  }
  return ops;
}

// Everything not touched is carried over from base. For what is touched, keys must hold the full
// set of keys, because a record missing there is taken as deleted. The manifest key is needed on
// every call, and without a readable one no state is given; other values that do not read are left
// out and named in skipped.
error::Result<Snapshot> rebuild(const Layout& layout, const KeyMap& keys, const Snapshot& base,
                                const Touched& touched, Skipped* skipped) {
  Skipped ignored;
  Skipped& out = skipped != nullptr ? *skipped : ignored;
  Snapshot s(base);
  auto manifest = keys.find(layout.manifestKey());
  if (manifest == keys.end()) return invalid("no manifest key " + layout.manifestKey());
  if (!readManifest(manifest->second, s)) return invalid("bad value of " + manifest->first);

  if (touched.remembered) {
    auto table = std::make_shared<store::RememberedMap>();
    eachUnder(keys, layout.rememberedPrefix(),
              [&](const std::string& key, const std::string& value) {
                auto parsed = layout.parse(key);
                auto* named = parsed ? std::get_if<RememberedKey>(&*parsed) : nullptr;
                // Indexing makes the entry before its value is read, so one that turns out
                // unreadable has to be erased again.
                if (named == nullptr || !readRemembered(value, (*table)[named->digest])) {
                  if (named != nullptr) table->erase(named->digest);
                  out.push_back(key);
                }
              });
    // An empty table becomes null, the form of a state that remembers nothing.
    s.remembered = table->empty() ? nullptr : std::move(table);
  }
  // A base without a history needs all of it read, so keys must then hold every history key; with
  // one, only the touched seqs are read.
  if (layout.historyKeep() && !s.history)
    s.history = readHistory(layout, keys, base, out);
  else if (layout.historyKeep() && touched.history)
    s.history = followHistory(layout, keys, base, touched.historySeqs, out);

  if (touched.rollouts) {
    auto table = std::make_shared<store::RolloutMap>();
    eachUnder(keys, layout.rolloutsPrefix(), [&](const std::string& key, const std::string& value) {
      auto parsed = layout.parse(key);
      auto* named = parsed ? std::get_if<RolloutKey>(&*parsed) : nullptr;
      auto doc = json::parseWhole(value);
      std::optional<std::pair<store::SlotKey, store::Rollout>> one;
      if (doc)
        if (auto read = store::readStoredRollout(doc->root())) one = std::move(*read);
      const Slot* at = named != nullptr ? &named->slot : nullptr;
      // The value names its slot as well, and both have to agree, or a rollout would be filed
      // under a slot that its key does not name.
      if (at == nullptr || !one ||
          one->first !=
              store::SlotKey{at->product, at->branch, at->channel, at->arch, at->bit, at->os}) {
        out.push_back(key);
        return;
      }
      table->insert_or_assign(std::move(one->first),
                              std::make_shared<const store::RolloutNode>(std::move(one->second)));
    });
    s.rollouts = table->empty() ? nullptr : std::move(table);
  }

  // A touched branch brings in its product too, since the branch hangs from the product's node and
  // a new one has to be built to hold it.
  std::set<std::string, std::less<>> names = touched.products;
  for (const auto& [product, branch] : touched.branches) names.insert(product);
  for (const auto& name : names) {
    auto record = keys.find(layout.productKey(name));
    auto node = std::make_shared<ProductNode>();
    if (record != keys.end() && !readProduct(record->second, *node)) {
      out.push_back(record->first);
      record = keys.end();
    }
    // No readable record means no product: it is dropped with all its branches, even if release
    // keys of it remain.
    if (record == keys.end()) {
      s.products.erase(name);
      continue;
    }
    auto old = base.products.find(name);
    // A null product or null releases has no branches, so release keys that may still lie under it
    // are not read.
    if (node->hasRecord && node->hasReleases) {
      if (old != base.products.end()) node->branches = old->second->branches;
      // The empty text sorts before every branch name, so this finds the product's first touched
      // branch, and the loop ends at the next product.
      for (auto it = touched.branches.lower_bound({name, ""});
           it != touched.branches.end() && it->first == name; ++it) {
        if (auto branch = readBranch(layout, keys, name, it->second, out))
          node->branches.insert_or_assign(it->second, std::move(branch));
        else
          node->branches.erase(it->second);
      }
    }
    s.products.insert_or_assign(name, std::move(node));
  }
  return s;
}

// Spells out of base just what rebuild will read for the same touched set, so that the full key
// map need not be kept. History keys are not spelled from base: they come from pending alone, and
// rebuild reads only the touched seqs.
KeyMap keysFor(const Layout& layout, const Snapshot& base, const Touched& touched,
               const Pending& pending) {
  KeyMap out;
  out[layout.manifestKey()] = manifestValue(base);
  std::set<std::string, std::less<>> names = touched.products;
  for (const auto& [product, branch] : touched.branches) names.insert(product);
  for (const auto& name : names) {
    auto p = base.products.find(name);
    // A product new to base has no old keys; what there is of it comes from pending.
    if (p == base.products.end()) continue;
    out[layout.productKey(name)] = productValue(*p->second);
    for (auto it = touched.branches.lower_bound({name, ""});
         it != touched.branches.end() && it->first == name; ++it)
      if (auto b = p->second->branches.find(it->second); b != p->second->branches.end())
        branchKeys(layout, name, b->first, *b->second, out);
  }
  if (touched.remembered) rememberedKeys(layout, base, out);
  if (touched.rollouts) rolloutKeys(layout, base, out);
  // Laid on last, so that a pending value replaces base's; an entry without a value is a deleted
  // key.
  for (const auto& [key, value] : pending) {
    if (value)
      out.insert_or_assign(key, *value);
    else
      out.erase(key);
  }
  return out;
}

// Marks every record the keys name as touched, so that over an empty base everything is read from
// them. Keys that note does not know mark nothing.
error::Result<Snapshot> stateOf(const Layout& layout, const KeyMap& keys, Skipped* skipped) {
  Touched all;
  for (const auto& [key, value] : keys) all.note(layout, key);
  return rebuild(layout, keys, Snapshot{}, all, skipped);
}

}  // namespace etcd
