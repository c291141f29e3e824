// Writes a manifest file with many releases, in the layout the service itself writes, so that
// a benchmark can start the service on it instead of publishing each release (every publish
// rewrites the whole file). With --floor, measures instead the disk's own cost of rewriting a
// file of that size: its bytes written to a temporary file, flushed, renamed over it and the
// directory flushed (the store's atomic write), with nothing to serialise.
//
//   bench-seed RELEASES PRODUCTS OUT
//   bench-seed --floor FILE TIMES
//
// Prints the number of releases and the file's size; with --floor, the median and the
// fastest of TIMES rewrites in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/fixture.h"
#include "json/writer.h"
#include "store/files.h"
#include "store/records_json.h"

namespace {

int floor(const std::string& path, int times) {
  auto bytes = store::readFile(path);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().message.c_str());
    return 1;
  }
  std::vector<double> ms;
  for (int i = 0; i < std::max(times, 1); ++i) {
    auto start = std::chrono::steady_clock::now();
    if (auto r = store::writeFileAtomic(path, *bytes); !r) {
      std::fprintf(stderr, "%s\n", r.error().message.c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.3f %.3f\n", ms[ms.size() / 2], ms.front());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--floor") return floor(argv[2], std::atoi(argv[3]));
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s RELEASES PRODUCTS OUT | --floor FILE TIMES\n", argv[0]);
    return 2;
  }
  const long releases = std::atol(argv[1]);
  const store::MultiManifest m = bench::makeManifest(releases, std::atol(argv[2]));
  std::string text;
  {
    json::Writer w(text, true);
    store::write(w, m);
  }
  if (auto r = store::writeFileAtomic(argv[3], text); !r) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    return 1;
  }
  std::printf("%ld releases, %zu bytes\n", releases, text.size());
  return 0;
}
