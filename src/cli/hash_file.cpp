/*
 * Computes the SHA-256 and byte count of files through one fixed buffer per file, so memory use
 * does not grow with file size. hashFiles shares the paths among threads through an atomic
 * counter, and each thread runs hashFile on the index it draws. A failure is stored in that path's
 * own result and does not stop the others.
 */
#include "cli/hash_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "digest/sha256.h"

namespace cli {

namespace {

// Bytes per read: large enough that system calls cost little, small enough that the piece
// is still in the core's cache when the digest reads it.
constexpr size_t kPiece = size_t{256} << 10;

std::string failure(const std::string& path, int err) {
  return path + ": " + error::systemText(err);
}

}  // namespace

error::Result<FileDigest> hashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error::fail(error::Kind::System, failure(path, errno));
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  struct stat st{};
  if (::fstat(fd, &st) != 0) return error::fail(error::Kind::System, failure(path, errno));
  // Opening a directory read-only succeeds, so it is turned away here with EISDIR before any read.
  if (S_ISDIR(st.st_mode)) return error::fail(error::Kind::System, failure(path, EISDIR));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  digest::Sha256Stream sha;
  if (!sha.ok()) return error::fail(error::Kind::System, path + ": SHA-256 not available");
  auto piece = std::make_unique_for_overwrite<unsigned char[]>(kPiece);
  FileDigest out;
  for (;;) {
    ssize_t n = ::read(fd, piece.get(), kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error::fail(error::Kind::System, failure(path, errno));
    if (n == 0) break;
    sha.update(piece.get(), static_cast<size_t>(n));
    out.size += n;
  }
  out.sha256 = sha.finish().hex();
  if (!sha.ok()) return error::fail(error::Kind::System, path + ": SHA-256 failed");
  return out;
}

std::vector<error::Result<FileDigest>> hashFiles(const std::vector<std::string>& paths,
                                                 unsigned parallel) {
  std::vector<error::Result<FileDigest>> out(paths.size(), std::unexpected(error::Error{}));
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // fetch_add gives each index to one thread, so no two write the same element and out needs no
    // lock.
    for (size_t i; (i = next.fetch_add(1)) < paths.size();) out[i] = hashFile(paths[i]);
  };
  // With parallel 8 and 3 paths this is 3: two pool threads plus the caller.
  size_t threads = std::min<size_t>(std::max(parallel, 1u), paths.size());
  {
    // Leaving this block joins the jthreads, so out is complete before it is returned.
    std::vector<std::jthread> pool;
    for (size_t t = 1; t < threads; t++) pool.emplace_back(worker);
    worker();
  }
  return out;
}

}  // namespace cli
