// Where the store keeps its state durably. The file is one kind of storage; another (a
// replicated one, say) implements the same interface and the store and its readers stay as
// they are.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "store/snapshot.h"
#include "store/values.h"

namespace store {

class Backend {
 public:
  virtual ~Backend() = default;
  // Makes next the stored state, replacing previous (the state of the call before, or the
  // loaded one); returns once it is durable or has failed. Called by the store's one writer,
  // one call at a time, in the order of the changes. The products and branches that next
  // shares with previous (the same nodes) are the ones its changes did not touch.
  // Gives the size in bytes of what was written.
  [[nodiscard]] virtual std::expected<uint64_t, Error> persist(const Snapshot& next,
                                                               const Snapshot& previous) = 0;

  // A storage shared with other writers: a failed write leaves memory as it was (keeping it
  // would make the writers disagree), and lastRefusal says when the store can do better than
  // answer the failure.
  virtual bool shared() const { return false; }
  enum class Refusal {
    None,
    // Another writer changed the storage since previous; its state is current by the time
    // persist returns, and the store applies the batch again on it.
    Conflict,
    // The batch is too large for one write; the store writes fewer changes at a time.
    TooLarge,
  };
  // Why the last persist failed, for a shared storage.
  virtual Refusal lastRefusal() const { return Refusal::None; }
  // The revision the last successful persist made (Snapshot::revision); 0 for the file
  // unless it counts revisions.
  virtual int64_t lastRevision() const { return 0; }
  // For a storage that is not shared: the revision the stored state is at, read when the
  // store loads it (0 when it keeps none). Its writes then count up from there, and the
  // store stamps the branches they change (stampRevision).
  [[nodiscard]] virtual error::Result<int64_t> loadRevision() { return 0; }
  // Stops what the storage runs beside the writer (following other writers); the store calls
  // it once its writer has ended.
  virtual void close() {}
};

// The manifest file at path: the whole file is written to path + ".tmp", flushed, renamed
// over path, and the directory flushed (AtomicFile), its bytes made from the snapshot's
// pieces.
//
// With countRevisions, a counter is kept in path + ".revision" (a decimal number and a line
// feed): each persist writes the counter plus one there, in one step as well, before the
// manifest, so the counter is never behind the file, whatever crash comes in between. A
// missing counter file is revision 0.
std::unique_ptr<Backend> fileBackend(std::string path, bool countRevisions = false);

}  // namespace store
