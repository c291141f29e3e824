// SHA-256 and size of files, read in large pieces (never whole into memory), several files
// at once.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "error/error.h"

namespace cli {

struct FileDigest {
  std::string sha256;  // 64 lowercase hex digits
  int64_t size = 0;    // bytes read
};

// The digest of the file at path; the error, of kind System, reads "path: reason".
[[nodiscard]] error::Result<FileDigest> hashFile(const std::string& path);

// hashFile of each path, up to `parallel` files at a time; results in the order of paths.
std::vector<error::Result<FileDigest>> hashFiles(const std::vector<std::string>& paths,
                                                 unsigned parallel);

}  // namespace cli
