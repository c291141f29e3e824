// The state that readers see: an immutable snapshot of the manifest. A change makes a new
// snapshot that shares every product and branch it did not touch with the one before, so
// that what is made from a node (a storage's encoding, a reader's cached value) stays valid
// for as long as the node is shared. Snapshots are handed out as shared pointers to const
// and never change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"
#include "store/memo.h"
#include "store/records.h"
#include "store/rollout.h"

namespace store {

struct BranchText;
struct History;

// One branch of a product's releases tree (channel -> arch -> bit -> os -> release), held as
// records or, once the storage has made its text, as that text alone (branch_text.h).
struct BranchNode {
  // none: the branch was read as null, or it is kept as text
  mutable std::optional<ChannelLevel> records;
  // Set, and records emptied, by the storage before the store publishes the snapshot.
  mutable std::shared_ptr<const BranchText> text;
  uint64_t releases = 0;                 // filled slots
  Memo readerSlot{64, &answerBudget()};  // values readers make from this branch alone
  // The storage's revision at the write that last changed this branch (or that the opened
  // state was at); 0 when the storage keeps none. Set by the backend before the store
  // publishes the snapshot, never after.
  mutable int64_t revision = 0;
};

// One entry of "products".
struct ProductNode {
  bool hasRecord = true;  // false: the entry was read as null
  std::string Product, DefaultBranch, DefaultChannel;
  bool hasReleases = true;  // false: "releases" was read as null
  TextMap<std::shared_ptr<const BranchNode>> branches;
  Memo readerSlot{4};  // values readers make from this record alone
};

// A write request made under an Idempotency-Key: what it was (a digest of its method, target
// and body) and when (Unix seconds). Remembered for kRememberSeconds; not part of the
// manifest (the file does not hold it).
struct Remembered {
  std::string fingerprint;
  int64_t at = 0;
  bool operator==(const Remembered&) const = default;
};
inline constexpr int64_t kRememberSeconds = 24 * 60 * 60;
// By the key's digest (64 hex digits).
using RememberedMap = std::map<std::string, Remembered, std::less<>>;

struct Snapshot {
  std::string Vendor;
  json::Instant UpdatedAt;
  std::string DefaultProduct;
  TextMap<std::shared_ptr<const ProductNode>> products;  // always present, maybe empty
  Memo readerSlot{256};  // values readers make from this snapshot as a whole
  // The revision of the storage this state is at; 0 for one without revisions (a file that
  // counts none). A state never replaces one of a later revision.
  int64_t revision = 0;
  // The write requests remembered by their idempotency keys; null: none.
  std::shared_ptr<const RememberedMap> remembered;
  // The change history (change_history.h); null: the history is off.
  std::shared_ptr<const History> history;
  // The slots' rollouts; null: none.
  std::shared_ptr<const RolloutMap> rollouts;

  // The rollout of a slot (its product resolved); null when it has none.
  const RolloutNode* rollout(const SlotView& slot) const {
    if (!rollouts) return nullptr;
    auto it = rollouts->find(slot);
    return it == rollouts->end() ? nullptr : it->second.get();
  }

  // The request remembered under key, unless it is older than kRememberSeconds at now.
  const Remembered* recall(std::string_view key, int64_t now) const {
    if (!remembered) return nullptr;
    auto it = remembered->find(key);
    return it == remembered->end() || it->second.at + kRememberSeconds <= now ? nullptr
                                                                              : &it->second;
  }

  // Takes the state of a whole manifest (Products is taken as present).
  static Snapshot fromManifest(MultiManifest&& m);

  // The entry under exactly this key (also one read as null); null when there is none.
  const ProductNode* entry(std::string_view key) const;
  // The product for a read endpoint: a blank name means the default product; an entry read
  // as null is no product.
  const ProductNode* product(std::string_view name) const;

  // A release slot and the branch that holds it.
  struct Slot {
    const BranchNode* branch = nullptr;  // null: no release there, or the tuple is invalid
    const Release* record = nullptr;     // the release, when the branch holds records
    std::string_view text;               // else its text (branch_text.h)
    explicit operator bool() const { return branch != nullptr; }
  };
  // The release of a slot: an empty product means the default product, any other is used as
  // received; a tuple that fails validation finds nothing.
  Slot latest(std::string_view product, std::string_view branch, std::string_view channel,
              std::string_view arch, std::string_view bit, std::string_view os) const;

  // Branch names of a product in byte order (empty product: the default product); none when
  // there is no entry under that name.
  std::optional<std::vector<std::string>> branches(std::string_view product) const;
  // Product names in byte order, none when there is none.
  std::optional<std::vector<std::string>> productNames() const;
};

// The JSON form of the nodes, as the records' (records_json.h) would write them; with
// branch given, it writes each branch's value instead (a storage splicing in text it kept).
using BranchWriter = std::function<void(json::Writer&, const BranchNode&)>;
void write(json::Writer& w, const ProductNode& p, const BranchWriter& branch = {});
void write(json::Writer& w, const Snapshot& s, const BranchWriter& branch = {});

// Makes again what a branch keeps beside its records (its count) after they changed.
void refresh(BranchNode& b);

}  // namespace store
