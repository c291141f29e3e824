// File operations of the store, with errors as "op path: reason" texts.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "store/values.h"

namespace store {

// The whole content of the file at path. The error is of kind NotFound when the file (or a
// directory on its path) does not exist, else of kind System.
[[nodiscard]] error::Result<std::string> readFile(const std::string& path);

// Creates dir and its missing parents with permissions 0755.
[[nodiscard]] Result makeDirs(const std::string& dir);

// A new content for the file at path, written in pieces to path + ".tmp" (permissions 0644)
// and put in place in one step by commit: it flushes the temporary file to disk, renames it
// over path and flushes the directory, so that a crash leaves either the old or the new file.
// The temporary file is removed when a step before the rename fails or when the object goes
// without a commit; after a failed rename it stays, the only complete copy of the new state.
class AtomicFile {
 public:
  [[nodiscard]] static std::expected<AtomicFile, Error> create(const std::string& path);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  // Appends data to the new content.
  [[nodiscard]] Result append(std::string_view data);
  // Appends the pieces in order, with as few system calls as the platform allows.
  [[nodiscard]] Result append(std::span<const std::string_view> pieces);
  // Puts the new content in place. Nothing may be appended afterwards.
  [[nodiscard]] Result commit();

 private:
  AtomicFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  // Closes and removes the temporary file, giving back error.
  std::unexpected<Error> abandon(Error error);

  std::string path_;
  int fd_ = -1;  // the open temporary file; -1 once committed or abandoned
};

// Replaces the file at path by data in one step, as AtomicFile does.
[[nodiscard]] Result writeFileAtomic(const std::string& path, std::string_view data);

// The directory part of path ("." when it has none).
std::string dirName(const std::string& path);

}  // namespace store
