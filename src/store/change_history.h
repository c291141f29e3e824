// The change history: one entry per accepted change, with who made it and what its subject
// (a slot's release, a product's record, the manifest's settings) was before and after.
// It is part of a snapshot (Snapshot::history, null while the history is off), so that
// readers see it as they see the manifest, and a backend stores the entries a state added
// in the same write as the state.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/decode.h"
#include "json/instant.h"
#include "json/writer.h"
#include "store/records.h"
#include "store/values.h"

namespace store {

struct Snapshot;

struct HistoryEntry {
  int64_t seq = 0;     // "seq": grows with every entry, never reused
  json::Instant at;    // "at"
  std::string actor;   // "actor"
  std::string action;  // "action": one of kHistoryActions
  // The subject: a slot (all six), a product (product alone), the manifest's settings (none).
  std::string product, branch, channel, arch, bit, os;
  // The subject's JSON before and after the change, compact; "null" when there was none.
  std::string before = "null", after = "null";
  int64_t to = 0;       // "to": the entry a rollback restored; 0: none (omitted)
  bool applied = true;  // "applied": written only when false (the change never reached the
                        // manifest)

  bool hasSlot() const { return !os.empty(); }
};
using EntryPtr = std::shared_ptr<const HistoryEntry>;

// The entries a state holds: per subject, the newest `keep` in seq order.
struct History {
  size_t keep = 100;
  int64_t lastSeq = 0;     // of the newest entry ever made (kept or not)
  json::Instant lastAt;    // its time
  size_t entries = 0;      // kept, over every subject
  uint64_t rollbacks = 0;  // rollback entries made since the service started
  // Shared storage: an entry's seq is kSeqsPerRevision times the revision of the state its
  // change was applied to, plus its place in the write; else the seq after lastSeq.
  bool seqByRevision = false;
  // By subjectKey.
  TextMap<std::shared_ptr<const std::vector<EntryPtr>>> subjects;
  // The entries the change that made this state added, in seq order.
  std::vector<EntryPtr> added;

  // Every kept entry with a seq above after, in seq order.
  std::vector<EntryPtr> since(int64_t after) const;
  // The kept entry seq, from any subject; null when none.
  EntryPtr find(int64_t seq) const;
  // Adds entries (in seq order, seqs above lastSeq), dropping each subject's oldest beyond keep.
  void append(std::vector<EntryPtr> entries);
};

// now, or when it is not later than before (the clock went back), just after before: the
// instant a batch with entries stamps them, the manifest and its rollouts with.
json::Instant stampAfter(json::Instant now, const json::Instant& before);
// The instant a batch on s stamps its entries with: later than the manifest and than every
// entry, so that each rollout it changes is stamped later than before.
json::Instant batchStamp(json::Instant now, const Snapshot& s);

// More entries than one write to a shared storage can hold (etcd takes 128 operations).
inline constexpr int64_t kSeqsPerRevision = 1000;

// The key of an entry's subject in History::subjects: each text escaped and ended, so that
// the keys of a product's subjects share its key as their prefix.
std::string subjectKey(const HistoryEntry& e);
std::string productKey(std::string_view product);
// The prefix of the keys of product's slots whose first texts are parts (the branch, then the
// channel, ...): productKey(product) followed by each part as subjectKey ends it.
std::string slotsKeyPrefix(std::string_view product, std::span<const std::string> parts);

void write(json::Writer& w, const HistoryEntry& e);
// Lenient (the history file): unknown members skipped.
bool read(json::Decoder& d, json::Value v, HistoryEntry& out, std::string_view where);

// The actions a change can record, the query's filter values.
inline constexpr std::array<std::string_view, 10> kHistoryActions{
    "publish", "product", "config", "rollback", "stage",
    "rollout", "halt",    "resume", "promote",  "cancel"};

// What a change will record, taken before it is applied: its action, actor and subject, and
// the subject's JSON before. Filled in by finishEntry after it was applied.
HistoryEntry startEntry(std::string_view action, std::string_view actor, const Snapshot& s,
                        std::string_view product, const std::array<std::string_view, 5>* slot);
void finishEntry(HistoryEntry& e, const Snapshot& s);

// The release a rollback of the slot of e (its product and slot) puts back: the `after` of
// entry `to`, or with previous, of the newest applied release entry of the slot whose
// release is not current. Gives the entry restored, or why none: NotFound for a seq no
// longer kept or never made, Refused for an entry of another kind or subject.
struct Restore {
  Release release;
  int64_t to = 0;
};
[[nodiscard]] error::Result<Restore> restoreOf(const History& h, const HistoryEntry& slot,
                                               std::optional<int64_t> to, const Release* current);

}  // namespace store
