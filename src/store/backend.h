// Where the store keeps its state durably. The file is one kind of storage; another (a
// replicated one, say) implements the same interface and the store and its readers stay as
// they are. A backend turns states into its own encoding and back; it never sees a change.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "json/instant.h"
#include "store/snapshot.h"
#include "store/values.h"

namespace store {

// The time source that stamps states (updated_at): the system clock, or a fixed one where the
// written bytes must not vary from run to run (the fuzz targets).
using Clock = json::Instant (*)();

// What a storage followed by other writers sees of the store: the current state, and the
// way to make a state another writer made current (unless the current one is at a later
// revision). Both may be called from any thread.
struct Current {
  std::function<std::shared_ptr<const Snapshot>()> read;
  std::function<void(std::shared_ptr<const Snapshot>)> push;
};

// The state a storage held when it was opened.
struct Opened {
  std::shared_ptr<const Snapshot> state;
  // Shared with other writers: a failed write leaves memory as it was (keeping the change
  // would make the writers disagree).
  bool shared = false;
};

// A write that was made: the size in bytes of what was written (the file, or the
// transaction), and the revision the stored state is at (Snapshot::revision; 0 for a file
// that counts no revisions).
struct Written {
  uint64_t bytes = 0;
  int64_t revision = 0;
};

// A write that was not made, and whether the store can do better than answer it.
struct Unwritten {
  enum class Kind : uint8_t {
    Failed,
    // Another writer changed the storage since previous; its state is current by the time
    // persist returns, and the store applies the batch again on it.
    Conflict,
    // The batch is too large for one write; the store writes fewer changes at a time.
    TooLarge,
  };
  Kind kind = Kind::Failed;
  Error error;
};
using Persisted = std::expected<Written, Unwritten>;

class Backend {
 public:
  virtual ~Backend() = default;

  // Reads the stored state; initial is the state to start from when the storage holds none
  // (and gives the defaults an older layout lacks). A storage that follows other writers
  // keeps current and pushes their states through it until close. Called at most once,
  // before any persist (the file is also written without it).
  [[nodiscard]] virtual error::Result<Opened> open(std::shared_ptr<const Snapshot> initial,
                                                   Current current) = 0;

  // Makes next the stored state, replacing previous (the state of the call before, or the
  // opened one); returns once it is durable or has failed. Called by the store's one writer,
  // one call at a time, in the order of the changes. The products and branches that next
  // shares with previous (the same nodes) are the ones its changes did not touch.
  [[nodiscard]] virtual Persisted persist(const Snapshot& next, const Snapshot& previous) = 0;

  // Stops what the storage runs beside the writer (following other writers); the store calls
  // it once its writer has ended.
  virtual void close() {}
};

// The manifest file at path: read in the current layout, else an older one converted in
// memory; written whole to path + ".tmp", flushed, renamed over path, and the directory
// flushed (AtomicFile). Each branch's text is kept from one write to the next, so that a
// write serialises only the branches its changes touched; the branches of the state it opens
// and of each state it writes hold that text in place of their records (branch_text.h).
//
// With countRevisions, a counter is kept in path + ".revision" (a decimal number and a line
// feed): each write puts the counter plus one there, in one step as well, before the
// manifest, so that the counter is never behind the file whatever crash comes in between; a
// missing counter file is revision 1. The opened state and each branch are at a revision
// (BranchNode::revision): the counter when opened, then that of the write that last changed
// the branch. So a branch's revision never goes down, across restarts too.
// A file in an older layout is stamped with clock's time when converted.
//
// With rollouts, the slots' rollouts are kept in a second file, path + ".rollouts.json",
// written the same way in the same persist: the manifest first, and then the rollouts file,
// each only when its part of the state changed. A crash between the two leaves a rollout that
// the publish had ended; each rollout carries the mark of the release it was staged beside,
// and opening drops those whose slot's release bears another. Without rollouts that file is
// neither read nor written, and every persist rewrites the manifest.
//
// With historyKeep, the change history is kept in path + ".history.jsonl"
// (change_history_file.h), historyKeep entries per subject, its entries written first.
std::unique_ptr<Backend> fileBackend(std::string path, bool countRevisions = false,
                                     Clock clock = &json::Instant::nowUTC, bool rollouts = false,
                                     std::optional<size_t> historyKeep = std::nullopt);

}  // namespace store
