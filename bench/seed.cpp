// Writes a manifest file with many releases, in the layout the service itself writes, so that
// a benchmark can start the service on it instead of publishing each release.
//
//   bench-seed RELEASES PRODUCTS OUT
//
// The releases are spread evenly over PRODUCTS products ("bench-0", "bench-1", ...; the first
// is the default product). Each product fills branch by branch every channel, arch/bit and
// os; every release is alike in shape (three assets, two meta entries), about 1.5 KB of
// indented JSON, so that 10,000 releases make a file of about 15 MB.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "json/writer.h"
#include "store/files.h"
#include "store/records.h"
#include "store/records_json.h"
#include "store/values.h"

namespace {

// A deterministic 64-digit hex text, different for every seed.
std::string hexDigest(uint64_t seed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : out) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 29;
    c = kHex[x & 15];
  }
  return out;
}

store::Release makeRelease(const std::string& product, const std::string& branch, uint64_t n) {
  store::Release r;
  r.Version = branch.substr(0, branch.find('.')) + "." + std::to_string(n % 97) + "." +
              std::to_string(n % 13);
  r.Build = std::to_string(40000 + n);
  r.ReleasedAt.seconds = 1760000000 + static_cast<int64_t>(n) * 60;
  r.ReleasedAt.nanos = 123456789;
  r.ReleasedAt.offset = 7200;
  std::string base = "https://downloads.example.com/" + product + "/" + branch + "/" + r.Version;
  r.NotesURL = base + "/release-notes.html";
  auto& assets = r.Assets.emplace();
  const char* kinds[][2] = {{"setup.exe", "application/vnd.microsoft.portable-executable"},
                            {"portable.zip", "application/zip"},
                            {"symbols.tar.xz", "application/x-xz"}};
  for (int i = 0; i < 3; ++i) {
    store::Asset a;
    a.URL = base + "/" + product + "-" + r.Version + "-" + kinds[i][0];
    a.SHA256 = hexDigest(n * 3 + static_cast<uint64_t>(i));
    a.Size = 50'000'000 + static_cast<int64_t>((n * 7919 + static_cast<uint64_t>(i)) % 9'000'000);
    a.SignatureURL = a.URL + ".sig";
    a.ContentType = kinds[i][1];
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

// The (arch, bit) pairs that validation accepts.
constexpr std::pair<std::string_view, std::string_view> kArchBits[] = {
    {"amd64", "64"}, {"arm64", "64"}, {"ppc64le", "64"}, {"386", "32"}, {"armv7", "32"}};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s RELEASES PRODUCTS OUT\n", argv[0]);
    return 2;
  }
  const long total = std::atol(argv[1]);
  const long products = std::max(1L, std::atol(argv[2]));
  const std::string out = argv[3];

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
    long want = total / products + (p < total % products ? 1 : 0);
    for (long b = 0; want > 0; ++b) {
      const std::string branch = std::to_string(12 + b) + ".x";
      for (std::string_view channel : store::validChannels) {
        for (auto [arch, bit] : kArchBits) {
          for (std::string_view os : store::validOS) {
            if (want == 0) break;
            store::Release r = makeRelease(name, branch, n++);
            r.ChannelHint = channel;
            auto& bits = level(level(level(branches[branch])[channel])[arch]);
            level(bits[bit])[os] = std::move(r);
            --want;
          }
        }
      }
    }
  }

  std::string text;
  {
    json::Writer w(text, true);
    store::write(w, m);
  }
  if (auto r = store::writeFileAtomic(out, text); !r) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    return 1;
  }
  std::printf("%lu releases, %zu bytes\n", static_cast<unsigned long>(n), text.size());
  return 0;
}
