#include "io/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace io {

std::expected<std::string, ReadFailure> readWholeFile(const std::string& path, size_t limit,
                                                      bool secret) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadFailure{"open", errno});
  // Room for the whole file and one byte more, to see its end in the first pass; files that
  // state no size (/proc) grow the buffer.
  size_t room = size_t{4} << 10;
  if (limit != kNoLimit) {
    room = limit + 1;
  } else if (struct stat st{}; ::fstat(fd, &st) == 0 && st.st_size > 0) {
    room = std::max(room, static_cast<size_t>(st.st_size) + 1);
  }
  std::string data;
  data.resize_and_overwrite(room, [](char*, size_t n) { return n; });  // filled by read
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (limit != kNoLimit) break;
      data.resize(2 * data.size());
    }
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      if (secret) ::explicit_bzero(data.data(), data.size());
      return std::unexpected(ReadFailure{"read", err});
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

}  // namespace io
