/*
 * Wraps POSIX file calls so that failures come back as values naming the operation, the path and
 * the system's reason. A replacement runs create, then appends, then commit, and fd_ tells which
 * state the object is in: while it is open the object owns the temporary file, and at -1 appends
 * and commits are refused. A failed write closes and unlinks through abandon, so the caller has
 * nothing to clean up.
 */
#include "store/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "io/whole_file.h"
#include "logging/log.h"

namespace store {
namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error{std::string(op) + " " + path + ": " + error::systemText(err), Error::Kind::System};
}

}  // namespace

// The cut is purely textual: "a/b" gives "a" and "/a" gives "/", while a trailing slash counts as
// a separator, so "a/b/" gives "a/b".
std::string dirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

error::Result<std::string> readFile(const std::string& path) {
  auto data = io::readWholeFile(path);
  if (!data) {
    Error e = sysError(data.error().op, path, data.error().err);
    // Only a failed open with ENOENT means the file is absent; an error from a later step stays of
    // kind System.
    if (data.error().op == "open" && data.error().err == ENOENT) e.kind = Error::Kind::NotFound;
    return std::unexpected(std::move(e));
  }
  return std::move(*data);
}

Result makeDirs(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // The stat succeeded, so errno holds no reason here and ENOTDIR is supplied by hand.
    return std::unexpected(sysError("mkdir", dir, ENOTDIR));
  }
  std::string parent = dirName(dir);
  // For "a/b/c" the recursion makes "a", then "a/b", before this level's own mkdir; it ends at "."
  // or "/".
  if (parent != dir && parent != "." && parent != "/") {
    if (auto r = makeDirs(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    // Another process may have made the directory since the stat above. That counts as success,
    // but a plain file of that name does not.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sysError("mkdir", dir, err));
  }
  return {};
}

std::expected<AtomicFile, Error> AtomicFile::create(const std::string& path) {
  const std::string tmp = path + ".tmp";
  // O_TRUNC empties a temporary file left by an earlier run, so its bytes cannot end up in the new
  // content.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(sysError("open", tmp, errno));
  return AtomicFile(path, fd);
}

// The source is left at -1, so its destructor neither closes the descriptor nor unlinks the file
// that now belongs to this object.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) (void)abandon(Error{});
}

std::unexpected<Error> AtomicFile::abandon(Error error) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink((path_ + ".tmp").c_str());
  return std::unexpected(std::move(error));
}

Result AtomicFile::append(std::string_view data) {
  if (fd_ < 0)
    return std::unexpected(
        Error{"write " + path_ + ".tmp: file already closed", Error::Kind::System});
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return abandon(sysError("write", path_ + ".tmp", err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Result AtomicFile::append(std::span<const std::string_view> pieces) {
  if (fd_ < 0)
    return std::unexpected(
        Error{"write " + path_ + ".tmp: file already closed", Error::Kind::System});
  constexpr size_t kBatch = IOV_MAX;
  iovec vec[kBatch];
  while (!pieces.empty()) {
    size_t n = std::min(pieces.size(), kBatch);
    // The cast only satisfies iovec's type; writev reads from the buffers and does not change
    // them.
    for (size_t i = 0; i < n; ++i) vec[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
    iovec* next = vec;
    size_t left = n;
    while (left > 0) {
      ssize_t written = ::writev(fd_, next, static_cast<int>(left));
      if (written < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        return abandon(sysError("write", path_ + ".tmp", err));
      }
      // Skip what went out; a piece written in part goes on from where it stopped.
      auto done = static_cast<size_t>(written);
      // With pieces of 3, 0 and 5 bytes and 4 written, the first is skipped (done 1), the empty
      // one too (done still 1), and the third goes on at offset 1 with 4 bytes left. Because of
      // >=, empty pieces are passed even when done is 0, so a batch of them still ends.
      while (left > 0 && done >= next->iov_len) {
        done -= next->iov_len;
        ++next;
        --left;
      }
      if (left > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + done;
        next->iov_len -= done;
      }
    }
    pieces = pieces.subspan(n);
  }
  return {};
}

Result AtomicFile::commit() {
  const std::string tmp = path_ + ".tmp";
  if (fd_ < 0)
    return std::unexpected(Error{"sync " + tmp + ": file already closed", Error::Kind::System});
  if (::fsync(fd_) != 0) return abandon(sysError("sync", tmp, errno));
  // fd_ is cleared before the close, so the descriptor is not closed a second time whatever close
  // returns, and the destructor no longer unlinks the temporary file.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(sysError("close", tmp, err));
  }
  // A failed rename keeps the temporary file: it is the only complete copy of the new state.
  if (::rename(tmp.c_str(), path_.c_str()) != 0)
    return std::unexpected(Error{"rename " + tmp + " " + path_ + ": " + error::systemText(errno),
                                 Error::Kind::System});
  // The rename is durable only once the directory itself is on disk.
  // Failing that, the new file may vanish in a crash: the write has failed.
  const std::string dir = dirName(path_);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int err = dfd < 0 ? errno : 0;
  if (dfd >= 0 && ::fsync(dfd) != 0) err = errno;
  if (dfd >= 0) ::close(dfd);
  if (err != 0) {
    // The rename has already happened, so path names the new content even though the caller gets
    // an error.
    Error failed = sysError("sync", dir, err);
    logging::logLine(failed.message);
    return std::unexpected(std::move(failed));
  }
  return {};
}

Result writeFileAtomic(const std::string& path, std::string_view data) {
  auto file = AtomicFile::create(path);
  if (!file) return std::unexpected(file.error());
  // A failed append has already removed the temporary file, and the destructor then finds fd_ at
  // -1.
  if (auto r = file->append(data); !r) return r;
  return file->commit();
}

}  // namespace store
