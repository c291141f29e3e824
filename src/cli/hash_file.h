// SHA-256 and size of files, read in large pieces (never whole into memory), several files
// at once.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace cli {

struct FileDigest {
  std::string sha256;  // 64 lowercase hex digits
  int64_t size = 0;    // bytes read
};

// The digest of the file at path; the error reads "path: reason".
[[nodiscard]] std::expected<FileDigest, std::string> hashFile(const std::string& path);

// hashFile of each path, up to `parallel` files at a time; results in the order of paths.
std::vector<std::expected<FileDigest, std::string>> hashFiles(const std::vector<std::string>& paths,
                                                              unsigned parallel);

}  // namespace cli
