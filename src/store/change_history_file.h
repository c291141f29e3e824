// The change history's file beside the manifest: one entry per line as compact JSON, appended
// and flushed in the same write as the manifest and the rollouts file, before them. A crash
// between leaves entries whose change the files lack. Each batch stamps its entries with one
// instant, later than every entry before; a batch that touches the manifest stamps its
// updated_at with it, and each rollout it changes bears it. So at start-up a change of the
// manifest later than its updated_at (all of them, when there is no manifest in the current
// layout) is one it lacks; a change of a rollout alone is judged by the rollouts file. Such
// entries are marked applied:false.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "json/instant.h"
#include "store/change_history.h"
#include "store/snapshot.h"

namespace store {

class HistoryFile {
 public:
  // The file at path; keep: the entries kept per subject.
  HistoryFile(std::string path, size_t keep) : path_(std::move(path)), keep_(keep) {}
  HistoryFile(const HistoryFile&) = delete;
  HistoryFile& operator=(const HistoryFile&) = delete;
  ~HistoryFile();

  // Reads the file (none: an empty history). manifestAt: the updated_at of the manifest read
  // beside it, none when there was none in the current layout; rollouts: the state read, its
  // rollouts from the rollouts file (null with rollouts off: the entries of rollout changes
  // are then left as they are, for a start with rollouts on to judge). Each slot's newest
  // rollout changes the rollouts file lacks are marked, back to one it holds. A last line without
  // its line feed (a write cut short) is dropped; any other line that cannot be read is an error,
  // and the file is then left as it is. The file is rewritten when that drops or marks an entry, or
  // when it holds more than twice what is kept.
  [[nodiscard]] error::Result<std::shared_ptr<const History>> open(
      std::optional<json::Instant> manifestAt, const Snapshot* rollouts);

  // Makes the entries of h not stored yet durable: appended and flushed, or, when the file
  // would then hold more than twice what h keeps, the file rewritten with what h keeps (a
  // temporary file flushed and renamed over it, the directory flushed).
  [[nodiscard]] Result store(const History& h);

 private:
  Result rewrite(const History& h);

  const std::string path_;
  const size_t keep_;
  int fd_ = -1;           // open for appending; -1 until the first append
  int64_t stored_ = 0;    // seq of the newest entry in the file
  size_t lines_ = 0;      // entries in the file
  bool damaged_ = false;  // a failed append may have left part of a line: rewrite next time
};

}  // namespace store
