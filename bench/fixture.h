// Manifests of many releases for the benchmarks, built in memory: deterministic, every
// release alike in shape (two assets, two meta entries, about 1.5 KB of indented JSON), so
// that 10,000 releases make a file of about 15 MB.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "codec/hex.h"
#include "store/records.h"
#include "store/values.h"

namespace bench {

// A deterministic 64-digit hex text, different for every seed.
inline std::string hexDigest(uint64_t seed) {
  std::string out(64, '0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : out) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 29;
    c = codec::kHexLower[x & 15];
  }
  return out;
}

// Release number n of a product's branch.
inline store::Release makeRelease(const std::string& product, const std::string& branch,
                                  uint64_t n) {
  store::Release r;
  r.Version = branch.substr(0, branch.find('.')) + "." + std::to_string(n % 97) + "." +
              std::to_string(n % 13);
  r.Build = std::to_string(40000 + n);
  r.ReleasedAt.seconds = 1760000000 + static_cast<int64_t>(n) * 60;
  r.ReleasedAt.nanos = 123456789;
  r.ReleasedAt.offset = 7200;
  const std::string base = "https://dl.example.com/" + product + "/" + branch + "/" + r.Version;
  r.NotesURL = base + "/release-notes.html";
  static constexpr std::string_view kKinds[][2] = {
      {"setup.exe", "application/vnd.microsoft.portable-executable"},
      {"portable.zip", "application/zip"}};
  auto& assets = r.Assets.emplace();
  for (uint64_t i = 0; i < 2; ++i) {
    store::Asset a;
    a.URL = base + "/" + product + "-" + r.Version + "-" + std::string(kKinds[i][0]);
    a.SHA256 = hexDigest(n * 3 + i);
    a.Size = 50'000'000 + static_cast<int64_t>((n * 7919 + i) % 9'000'000);
    a.SignatureURL = a.URL + ".sig";
    a.ContentType = kKinds[i][1];
    assets.push_back(std::move(a));
  }
  auto& meta = r.Meta.emplace();
  meta["commit"] = hexDigest(n + 1'000'000).substr(0, 40);
  meta["min_os_version"] = "10.0.19045";
  return r;
}

// The map of a level of the releases tree, created when absent.
template <class M>
M& level(std::optional<M>& slot) {
  return slot ? *slot : slot.emplace();
}

// `releases` releases spread evenly over `products` products "bench-0", "bench-1", ... (the
// first is the default product, with default branch "12.x" and channel "stable"). Each
// product fills branches "12.x", "13.x", ... in turn, each with every channel, arch/bit pair
// and os.
inline store::MultiManifest makeManifest(long releases, long products) {
  if (products < 1) products = 1;
  store::MultiManifest m;
  m.Vendor = "Bench Vendor";
  m.UpdatedAt = json::Instant::nowUTC();
  m.DefaultProduct = "bench-0";
  auto& all = m.Products.emplace();
  uint64_t n = 0;
  for (long p = 0; p < products; ++p) {
    const std::string name = "bench-" + std::to_string(p);
    store::ProductManifest& pm = all[name].emplace();
    pm.Product = name;
    pm.DefaultBranch = "12.x";
    pm.DefaultChannel = "stable";
    auto& branches = pm.Releases.emplace();
    long want = releases / products + (p < releases % products ? 1 : 0);
    for (long b = 0; want > 0; ++b) {
      const std::string branch = std::to_string(12 + b) + ".x";
      for (std::string_view channel : store::validChannels) {
        for (std::string_view arch : store::validArch) {
          const std::string_view bit = store::bitOf(arch);
          for (std::string_view os : store::validOS) {
            if (want == 0) break;
            store::Release r = makeRelease(name, branch, n++);
            r.ChannelHint = channel;
            auto& bits =
                level(level(level(branches[branch])[std::string(channel)])[std::string(arch)]);
            level(bits[std::string(bit)])[std::string(os)] = std::move(r);
            --want;
          }
        }
      }
    }
  }
  return m;
}

}  // namespace bench
