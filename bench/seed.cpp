// Writes a manifest file with many releases, in the layout the service itself writes, so that
// a benchmark can start the service on it instead of publishing each release (every publish
// rewrites the whole file).
//
//   bench-seed RELEASES PRODUCTS OUT
//
// Prints the number of releases and the file's size.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/fixture.h"
#include "json/writer.h"
#include "store/files.h"
#include "store/records_json.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s RELEASES PRODUCTS OUT\n", argv[0]);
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
