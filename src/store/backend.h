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
};

// The manifest file at path: the whole file is written to path + ".tmp", flushed, renamed
// over path, and the directory flushed (AtomicFile), its bytes made from the snapshot's
// pieces.
std::unique_ptr<Backend> fileBackend(std::string path);

}  // namespace store
