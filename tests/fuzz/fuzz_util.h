// Shared by the fuzz targets: a failed property aborts with its text, so that libFuzzer
// keeps the input; scratch files live in a directory of their own, on tmpfs when there is one;
// stores stamp a fixed time, so that one input always writes the same bytes.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/instant.h"
#include "process.h"
#include "store/records.h"

#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace fuzz {

inline std::string_view bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The directory for scratch files: FUZZ_SCRATCH when set (run-fuzzer makes one on tmpfs,
// which keeps the writes and their fsync off the disk, and removes it afterwards), else one
// made once per process and removed at its exit.
inline const std::string& scratchDir() {
  static const std::string dir = [] {
    if (const char* given = std::getenv("FUZZ_SCRATCH"); given != nullptr && *given != '\0')
      return std::string(given);
    static const support::TempDir made("manifest-fuzz",
                                       ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    return made.path();
  }();
  return dir;
}

// The clock of the targets' stores: the wall clock would change the written bytes, and with
// them the coverage libFuzzer follows, from run to run of one seed. All nine fraction digits.
inline json::Instant fixedTime() { return {1767323045, 123456789, 0}; }  // 2026-01-02T03:04:05Z

// Whether s is well-formed UTF-8 (shortest forms, no surrogates, nothing above U+10FFFF).
inline bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80                 ? 1
               : c >= 0xC2 && c <= 0xDF ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    const auto c1 = static_cast<unsigned char>(n > 1 ? s[i + 1] : 0);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 > 0x8F))
      return false;
    i += n;
  }
  return true;
}

// The record as the writer leaves it: a meta map that is present but empty is omitted, so it
// reads back as absent. Everything else survives writing and reading unchanged.
inline void normalise(store::Release& r) {
  if (r.Meta && r.Meta->empty()) r.Meta.reset();
}
inline void normalise(store::Asset&) {}
inline void normalise(store::ProductManifest& p) {
  if (!p.Releases) return;
  for (auto& [branch, channels] : *p.Releases) {
    if (!channels) continue;
    for (auto& [channel, arches] : *channels) {
      if (!arches) continue;
      for (auto& [arch, bits] : *arches) {
        if (!bits) continue;
        for (auto& [bit, oses] : *bits) {
          if (!oses) continue;
          for (auto& [os, release] : *oses) normalise(release);
        }
      }
    }
  }
}
inline void normalise(store::MultiManifest& m) {
  if (!m.Products) return;
  for (auto& [name, product] : *m.Products)
    if (product) normalise(*product);
}

}  // namespace fuzz
