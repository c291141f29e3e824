// The rollouts file beside the manifest, path + ".rollouts.json" (the file backend's second
// file, fileBackend in backend.h).
#pragma once

#include <cstdint>
#include <string>

#include "store/snapshot.h"
#include "store/values.h"

namespace store {

std::string rolloutsPath(const std::string& manifestPath);

// Whether next holds the manifest previous holds: the same head and the same product nodes.
bool sameManifest(const Snapshot& next, const Snapshot& previous);

// Reads the rollouts file into s.rollouts (none when there is no file), leaving out each
// rollout whose slot's release no longer bears its mark (a publish ended it, and the crash
// came before the rollouts file was written). A file that does not read is an error of kind
// Invalid, "<path>: ...".
[[nodiscard]] Result openRollouts(const std::string& path, Snapshot& s);

// Writes s's rollouts to path in one step (AtomicFile); the size written.
[[nodiscard]] error::Result<uint64_t> writeRollouts(const std::string& path, const Snapshot& s);

}  // namespace store
