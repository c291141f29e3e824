// File operations of the store, with errors as "op path: reason" texts.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "store/values.h"

namespace store {

// The whole content of the file at path. notFound is set when the file (or a directory on
// its path) does not exist.
struct ReadFailure {
  Error error;
  bool notFound = false;
};
std::expected<std::string, ReadFailure> readFile(const std::string& path);

// Creates dir and its missing parents with permissions 0755.
[[nodiscard]] Result makeDirs(const std::string& dir);

// Replaces the file at path by data in one step: writes path + ".tmp" (permissions 0644),
// flushes it to disk, renames it over path and flushes the directory, so that a crash leaves
// either the old or the new file. The temporary file is removed when a step fails.
[[nodiscard]] Result writeFileAtomic(const std::string& path, std::string_view data);

// The directory part of path ("." when it has none).
std::string dirName(const std::string& path);

}  // namespace store
