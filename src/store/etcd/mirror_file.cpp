/*
 * Tells the mirror's own file from one that something else wrote, by a note beside it of device,
 * inode, size and modification time. noteMirror has to run after the file is in its final place,
 * because any later write or replacement changes the identity that writtenByMirror compares.
 */
#include "store/etcd/mirror_file.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace etcd {
namespace {

std::string noteOf(const std::string& path) { return path + ".mirror"; }

std::string identity(const std::string& path) {
  struct stat st{};
  // A missing file has an empty identity, and writtenByMirror refuses an empty note, so a missing
  // file never counts as the mirror's.
  if (::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + "\n";
}

}  // namespace

void noteMirror(const std::string& path) {
  std::ofstream(noteOf(path), std::ios::trunc) << identity(path);
}

bool writtenByMirror(const std::string& path) {
  std::ifstream in(noteOf(path));
  std::string note((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return !note.empty() && note == identity(path);
}

std::expected<std::string, std::string> setAside(const std::string& path) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string aside = path + "." + stamp + ".bak";
  std::error_code ec;
  // Two moves within one second share a stamp; the second then gets "-2", the next "-3".
  for (int n = 2; std::filesystem::exists(aside, ec); ++n)
    aside = path + "." + stamp + "-" + std::to_string(n) + ".bak";
  std::filesystem::rename(path, aside, ec);
  if (ec) return std::unexpected(ec.message());
  return aside;
}

}  // namespace etcd
