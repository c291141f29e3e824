/*
 * Makes, keeps, finds and serialises change history entries, which hold their subject's JSON
 * before and after a change. startEntry captures the old state, finishEntry the new one, and
 * History::append files the entry in the log of its subject, cutting that log to the newest keep
 * entries. The subject is a slot, a product or the manifest's settings, told apart by which name
 * fields are filled, and subjectKey turns them into the map key. restoreOf reads the logs back to
 * choose the release to return to. In JSON an entry passes through Row, whose one field table
 * serves reading and writing.
 */
#include "store/change_history.h"

#include <algorithm>
#include <array>

#include "json/fields.h"
#include "store/branch_text.h"
#include "store/records_json.h"
#include "store/snapshot.h"

namespace store {
namespace {

// Walks the value recursively and writes it again through w, so the result takes w's layout
// whatever blanks the source had.
void copyValue(json::Writer& w, json::Value v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return w.null();
    case json::Kind::True:
      return w.boolean(true);
    case json::Kind::False:
      return w.boolean(false);
    case json::Kind::Number:
      // The number's own text is passed on, so no digits are lost by a conversion to a numeric
      // type.
      return w.splice(v.text());
    case json::Kind::String:
      return w.string(v.text());
    case json::Kind::Object:
      w.beginObject();
      for (auto m : v.members()) {
        w.key(m.key);
        copyValue(w, m.value);
      }
      return w.endObject();
    case json::Kind::Array:
      w.beginArray();
      for (json::Value e : v.elements()) copyValue(w, e);
      return w.endArray();
  }
}

// "applied", present only when false.
struct Applied {
  // True counts as empty, so the member is left out for an applied entry, and a row read without
  // it keeps this default.
  bool value = true;
  bool empty() const { return value; }
};

// A member holding JSON text as it is: copied compact when read, spliced when written.
struct Raw {
  // Starts as valid JSON, so a Raw that was never read can still be spliced. It does not count as
  // empty, so "before" and "after" are written even when they are null.
  std::string text = "null";
  bool empty() const { return false; }
};

}  // namespace
}  // namespace store

template <>
struct json::Codec<store::Applied> {
  static bool read(Decoder& d, Value v, store::Applied& out, std::string_view where,
                   std::string_view key) {
    return Codec<bool>::read(d, v, out.value, where, key);
  }
  static void write(Writer& w, const store::Applied& a) { w.boolean(a.value); }
};

template <>
struct json::Codec<store::Raw> {
  static bool read(Decoder&, Value v, store::Raw& out, std::string_view, std::string_view) {
    // The writer appends to this string, so the default "null" must go first.
    out.text.clear();
    Writer w(out.text, false);
    store::copyValue(w, v);
    return true;
  }
  static void write(Writer& w, const store::Raw& r) { w.splice(r.text); }
};

namespace store {
namespace {

// The entry as its field table sees it, the two members of their own kinds.
struct Row {
  // write() fills a Row by position: the order of these members must stay in step with its
  // initialiser.
  int64_t seq = 0;
  json::Instant at;
  std::string actor, action, product, branch, channel, arch, bit, os;
  Raw before, after;
  int64_t to = 0;
  Applied applied;
};

// The slot's names are left out when empty, which is how a product's or the settings' entry looks
// in JSON; "to" is left out at 0.
constexpr std::array kRowFields{json::field<&Row::seq>("seq"),
                                json::field<&Row::at>("at"),
                                json::field<&Row::actor>("actor"),
                                json::field<&Row::action>("action"),
                                json::field<&Row::product>(kSlotKeys[0], json::Omit::WhenEmpty),
                                json::field<&Row::branch>(kSlotKeys[1], json::Omit::WhenEmpty),
                                json::field<&Row::channel>(kSlotKeys[2], json::Omit::WhenEmpty),
                                json::field<&Row::arch>(kSlotKeys[3], json::Omit::WhenEmpty),
                                json::field<&Row::bit>(kSlotKeys[4], json::Omit::WhenEmpty),
                                json::field<&Row::os>(kSlotKeys[5], json::Omit::WhenEmpty),
                                json::field<&Row::before>("before"),
                                json::field<&Row::after>("after"),
                                json::field<&Row::to>("to", json::Omit::WhenEmpty),
                                json::field<&Row::applied>("applied", json::Omit::WhenEmpty)};

// part, with each NUL doubled as NUL 1, then NUL NUL: no part's ending is a prefix of another.
void appendKeyPart(std::string& key, std::string_view part) {
  // The part "a" becomes a NUL NUL, and "a" followed by a NUL becomes a NUL 1 NUL NUL. The parts
  // "ab", "c" and "a", "bc" therefore give different keys, though their letters run together the
  // same.
  for (char c : part) {
    key += c;
    if (c == '\0') key += '\1';
  }
  key += '\0';
  key += '\0';
}

// The members of the manifest's settings, as the manifest names them.
constexpr std::array kSettingsFields{manifestHead<Snapshot>[0], manifestHead<Snapshot>[2]};

// The subject's JSON in s: the slot's release, the product's record before its tree, the
// manifest's settings.
std::string subjectJSON(const HistoryEntry& e, const Snapshot& s) {
  std::string out;
  json::Writer w(out, false);
  if (e.hasSlot()) {
    // An empty slot is written as null, as is an unknown product below: null in before marks a
    // subject that did not exist yet, null in after one that is gone.
    const auto slot = s.latest(e.product, e.branch, e.channel, e.arch, e.bit, e.os);
    if (!slot)
      w.null();
    else
      w.splice(releaseJSON(slot));
  } else if (!e.product.empty()) {
    const ProductNode* p = s.product(e.product);
    if (p == nullptr)
      w.null();
    else
      json::writeRecord(w, *p, productHead<ProductNode>);
  } else {
    json::writeRecord(w, s, kSettingsFields);
  }
  return out;
}

// The actions whose after text restoreOf may read as a release to return to.
bool isReleaseAction(std::string_view action) {
  return action == "publish" || action == "promote" || action == "rollback";
}

bool sameSlot(const HistoryEntry& a, const HistoryEntry& b) {
  return a.product == b.product && a.branch == b.branch && a.channel == b.channel &&
         a.arch == b.arch && a.bit == b.bit && a.os == b.os;
}

// An after text that does not read as a release, such as null, becomes a System error that names
// the entry's seq.
error::Result<Release> releaseOf(const HistoryEntry& e) {
  Release r;
  if (auto ok = fromJSON(e.after, r, false); !ok)
    return error::fail(Error::Kind::System, "history entry " + std::to_string(e.seq) +
                                                ": unreadable release: " + ok.error().message);
  return r;
}

}  // namespace

// Returns now when it is strictly later than before, else before plus one nanosecond. With before
// at 5 s 999999999 ns and now no later, the nanoseconds carry over and the result is 6 s 0 ns.
json::Instant stampAfter(json::Instant now, const json::Instant& before) {
  if (now.seconds > before.seconds || (now.seconds == before.seconds && now.nanos > before.nanos))
    return now;
  return before.nanos == 999'999'999 ? json::Instant{before.seconds + 1, 0, 0}
                                     : json::Instant{before.seconds, before.nanos + 1, 0};
}

// The stamp is later than both the state's time and the last entry's, even when the clock stood
// still or went back. Without a history the second step compares with UpdatedAt again and changes
// nothing.
json::Instant batchStamp(json::Instant now, const Snapshot& s) {
  const json::Instant& last = s.history ? s.history->lastAt : s.UpdatedAt;
  return stampAfter(stampAfter(now, s.UpdatedAt), last);
}

// The key of the product's own entries and also the prefix of its slots' keys. The closing NULs
// keep "app" from being a prefix of the keys of "app2".
std::string productKey(std::string_view product) {
  std::string key;
  appendKeyPart(key, product);
  return key;
}

// The parts must come in subjectKey's order: branch, channel, arch, bit, os. Fewer than five give
// the prefix shared by the slots beneath them.
std::string slotsKeyPrefix(std::string_view product, std::span<const std::string> parts) {
  std::string key = productKey(product);
  for (const std::string& part : parts) appendKeyPart(key, part);
  return key;
}

std::string subjectKey(const HistoryEntry& e) {
  // The settings have the empty key, which no product can collide with, as a product's key has at
  // least its two closing NULs.
  if (e.product.empty()) return {};
  std::string key = productKey(e.product);
  if (e.hasSlot())
    for (const std::string* part : {&e.branch, &e.channel, &e.arch, &e.bit, &e.os})
      appendKeyPart(key, *part);
  return key;
}

void write(json::Writer& w, const HistoryEntry& e) {
  Row row{e.seq,  e.at,  e.actor, e.action,      e.product,    e.branch, e.channel,
          e.arch, e.bit, e.os,    Raw{e.before}, Raw{e.after}, e.to,     Applied{e.applied}};
  json::writeRecord(w, row, kRowFields);
}

bool read(json::Decoder& d, json::Value v, HistoryEntry& out, std::string_view where) {
  // Read into a separate row first, so out is left as it was when the value is malformed.
  Row row;
  if (!json::readRecord(d, v, row, where, kRowFields)) return false;
  out = HistoryEntry{row.seq,
                     row.at,
                     std::move(row.actor),
                     std::move(row.action),
                     std::move(row.product),
                     std::move(row.branch),
                     std::move(row.channel),
                     std::move(row.arch),
                     std::move(row.bit),
                     std::move(row.os),
                     std::move(row.before.text),
                     std::move(row.after.text),
                     row.to,
                     row.applied.value};
  return true;
}

// Strictly after: since(7) starts at 8 if that entry is still kept. The logs are kept per subject,
// so the sort is what restores the overall order.
std::vector<EntryPtr> History::since(int64_t after) const {
  std::vector<EntryPtr> out;
  for (const auto& [key, log] : subjects)
    for (const EntryPtr& e : *log)
      if (e->seq > after) out.push_back(e);
  std::sort(out.begin(), out.end(),
            [](const EntryPtr& a, const EntryPtr& b) { return a->seq < b->seq; });
  return out;
}

// The seq does not tell the subject, so the logs are tried in turn, with a binary search in each.
// That needs a log to be in ascending seq, so append must be given entries in that order. Null
// when no log holds the seq.
EntryPtr History::find(int64_t seq) const {
  for (const auto& [key, log] : subjects) {
    auto it = std::lower_bound(log->begin(), log->end(), seq,
                               [](const EntryPtr& e, int64_t s) { return e->seq < s; });
    if (it != log->end() && (*it)->seq == seq) return *it;
  }
  return nullptr;
}

void History::append(std::vector<EntryPtr> fresh) {
  for (const EntryPtr& e : fresh) {
    auto& slot = subjects[subjectKey(*e)];
    // The log is copied, extended and then swapped in, not changed in place: another History that
    // shares the old vector goes on seeing it unaltered.
    auto log = slot ? std::make_shared<std::vector<EntryPtr>>(*slot)
                    : std::make_shared<std::vector<EntryPtr>>();
    log->push_back(e);
    ++entries;
    // With keep at 3 and a fourth entry pushed, the oldest one goes and entries ends where it
    // began.
    if (log->size() > keep) {
      const size_t drop = log->size() - keep;
      log->erase(log->begin(), log->begin() + static_cast<std::ptrdiff_t>(drop));
      entries -= drop;
    }
    slot = std::move(log);
    if (e->seq > lastSeq) {
      lastSeq = e->seq;
      lastAt = e->at;
    }
    // Counts the rollbacks appended; trimming a log does not lower it.
    if (e->action == "rollback") ++rollbacks;
  }
  // Holds just the latest batch, replacing the one before. The move has to wait until the loop is
  // done with fresh.
  added = std::move(fresh);
}

// s must be the state before the change. A null slot makes an entry for the product, and an empty
// product with it one for the settings. seq and at are not set here.
HistoryEntry startEntry(std::string_view action, std::string_view actor, const Snapshot& s,
                        std::string_view product, const std::array<std::string_view, 5>* slot) {
  HistoryEntry e;
  e.action = std::string(action);
  e.actor = std::string(actor);
  e.product = std::string(product);
  if (slot != nullptr) {
    e.branch = std::string((*slot)[0]);
    e.channel = std::string((*slot)[1]);
    e.arch = std::string((*slot)[2]);
    e.bit = std::string((*slot)[3]);
    e.os = std::string((*slot)[4]);
  }
  // Comes last because subjectJSON finds the subject through the name fields filled above.
  e.before = subjectJSON(e, s);
  return e;
}

// s is the state after the change; the entry's names must be those startEntry set, or before and
// after would describe different subjects.
void finishEntry(HistoryEntry& e, const Snapshot& s) { e.after = subjectJSON(e, s); }

// Of slot only the names are used, to say which slot is meant. Without to the release is searched
// for; with it that one entry is taken or the reason it cannot be is returned.
error::Result<Restore> restoreOf(const History& h, const HistoryEntry& slot,
                                 std::optional<int64_t> to, const Release* current) {
  auto missing = [](std::string why) { return error::fail(Error::Kind::NotFound, std::move(why)); };
  auto refused = [](std::string why) { return error::fail(Error::Kind::Refused, std::move(why)); };
  if (!to) {
    // The newest applied release entry of the slot whose release is not the current one.
    auto it = h.subjects.find(subjectKey(slot));
    if (it != h.subjects.end()) {
      // Runs from newest to oldest. With release A at seq 4, B at seq 6 and B current, 6 is passed
      // over and A is returned with seq 4. If a rollback entry 7 then holds A and A is current,
      // the next search returns B from 6.
      for (auto e = it->second->rbegin(); e != it->second->rend(); ++e) {
        if (!(*e)->applied || !isReleaseAction((*e)->action)) continue;
        auto r = releaseOf(**e);
        // An unreadable entry ends the search with its error; going on to an older one would
        // quietly restore a different release.
        if (!r) return std::unexpected(std::move(r.error()));
        if (current == nullptr || !(*r == *current)) return Restore{std::move(*r), (*e)->seq};
      }
    }
    return missing("no earlier release of this slot is kept in the history");
  }
  const std::string seq = std::to_string(*to);
  // Separates a number that was not given out yet from one whose entry has since been trimmed,
  // which the find below reports.
  if (*to < 1 || *to > h.lastSeq) return missing("no history entry " + seq);
  const EntryPtr e = h.find(*to);
  if (!e) return missing("history entry " + seq + " is no longer kept");
  if (!e->hasSlot() || !sameSlot(*e, slot))
    return refused("history entry " + seq + " is not of this slot");
  if (!isReleaseAction(e->action))
    return refused("history entry " + seq + " is a " + e->action +
                   ", not a publish, promote or rollback");
  if (!e->applied) return refused("history entry " + seq + " was never applied");
  auto r = releaseOf(*e);
  if (!r) return std::unexpected(std::move(r.error()));
  // Unlike the search, this does not compare with current, so an entry that holds the current
  // release is accepted.
  return Restore{std::move(*r), *to};
}

}  // namespace store
