// Reading a whole file into memory: the one reader of the manifest file, key files and the
// process's /proc files.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace io {

// Why a file could not be read: the operation that failed ("open" or "read") and errno.
struct ReadFailure {
  std::string_view op;
  int err = 0;
};

inline constexpr size_t kNoLimit = static_cast<size_t>(-1);

// The content of the file at path; with a limit, at most limit + 1 bytes, so that a longer
// file shows as longer than limit. With secret set (and a limit), the bytes read are wiped
// from memory when the read fails, and no copy of them is left behind by a growing buffer.
[[nodiscard]] std::expected<std::string, ReadFailure> readWholeFile(const std::string& path,
                                                                    size_t limit = kNoLimit,
                                                                    bool secret = false);

}  // namespace io
