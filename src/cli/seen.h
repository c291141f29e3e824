// The highest revision a client has seen per server and slot (`latest --state FILE`), so
// that an older answer replayed later, or served by a lagging instance, is refused.
//
// The file is JSON: {"seen":[{"server":"https://host:443","slot":[six strings],
// "revision":N},...]}, replaced in one step (a temporary file renamed over it) so that a
// crash leaves the old or the new file. Two clients writing the same file at once may lose
// one's update; give each its own file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "error/error.h"

namespace cli {

using SlotStrings = std::array<std::string, 6>;  // product, branch, channel, arch, bit, os

class SeenRevisions {
 public:
  // The file's entries; none when it does not exist. A file that cannot be read as the
  // form above is an error naming the path.
  [[nodiscard]] static error::Result<SeenRevisions> load(const std::string& path);

  // The highest revision seen for server and slot; 0 when none.
  int64_t highest(const std::string& server, const SlotStrings& slot) const;
  // Remembers revision when it is higher than the one seen.
  void remember(const std::string& server, const SlotStrings& slot, int64_t revision);
  // Writes the file in one step.
  [[nodiscard]] error::Result<> save() const;

 private:
  struct Entry {
    std::string server;
    SlotStrings slot;
    int64_t revision = 0;
  };
  std::string path_;
  std::vector<Entry> entries_;
};

}  // namespace cli
