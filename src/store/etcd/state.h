// The manifest's state as etcd keys (layout.h) and back. Values are JSON: the manifest key
// {"vendor","updated_at","default_product"}; a product {"product","default_branch",
// "default_channel"} with "releases":null when its tree is null, or null for an entry read as
// null; a slot its release as the answers write it; a level null or {}; a history entry as
// the history's answers write it.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "error/error.h"
#include "store/etcd/gateway.h"
#include "store/etcd/layout.h"
#include "store/snapshot.h"

namespace etcd {

// Keys under one prefix and their values, in key order.
using KeyMap = std::map<std::string, std::string, std::less<>>;

// Every key of the state.
KeyMap keysOf(const Layout& layout, const store::Snapshot& s);

// The puts and deletes that turn previous into next, for the products and branches next does
// not share with previous, the remembered requests that differ, and the history's entries
// next added and dropped; the manifest key always.
std::vector<Op> changesOf(const Layout& layout, const store::Snapshot& next,
                          const store::Snapshot& previous);

// What keys name: the products and branches (product, branch) that events touched.
struct Touched {
  std::set<std::string, std::less<>> products;  // records
  std::set<std::pair<std::string, std::string>> branches;
  bool manifest = false;
  bool remembered = false;        // a remembered request
  bool rollouts = false;          // a slot's rollout
  bool history = false;           // an entry of the change history
  std::set<int64_t> historySeqs;  // the seqs of those entries
  bool empty() const {
    return products.empty() && branches.empty() && !manifest && !remembered && !rollouts &&
           !history;
  }
  // Notes what key names; false for a key of no known form.
  bool note(const Layout& layout, std::string_view key);
};

// Changes to keys since a state was built: a key's new value, or none when it was deleted.
using Pending = std::map<std::string, std::optional<std::string>, std::less<>>;

// Keys left out of a state: of no known form, or with a value that does not read.
using Skipped = std::vector<std::string>;

// The state the keys hold: base, with what touched names read again from keys (base's other
// products and branches shared). A product whose record does not read is left out, as are
// slots and levels of no known form or with a value that does not read; each is named in
// skipped. Fails on a missing manifest key or one that does not read (kind Invalid).
[[nodiscard]] error::Result<store::Snapshot> rebuild(const Layout& layout, const KeyMap& keys,
                                                     const store::Snapshot& base,
                                                     const Touched& touched,
                                                     Skipped* skipped = nullptr);
// The keys that rebuild reads for what touched names: base's own (the manifest key, the
// touched products' records and touched branches, the remembered requests when touched),
// with pending's changes made on them. So a follower keeps the state and its changes since,
// not a second copy of every value.
KeyMap keysFor(const Layout& layout, const store::Snapshot& base, const Touched& touched,
               const Pending& pending);

// The whole state from keys.
[[nodiscard]] error::Result<store::Snapshot> stateOf(const Layout& layout, const KeyMap& keys,
                                                     Skipped* skipped = nullptr);

}  // namespace etcd
