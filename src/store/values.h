// The accepted values of channel, arch, bit and os, and the checks of tuples and releases.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "error/error.h"
#include "store/records.h"

namespace store {

// The store's failures are of kind Refused (a change broke a rule and was not made) and
// Storage (the change was made in memory, and storing it failed).
using Error = error::Error;
using Result = error::Result<>;

// The value sets, each listed in ascending byte order. Constant; read without a lock.
inline constexpr std::array<std::string_view, 4> validChannels{"beta", "nightly", "rc", "stable"};
inline constexpr std::array<std::string_view, 5> validArch{"386", "amd64", "arm64", "armv7",
                                                           "ppc64le"};
// The archs of validArch that are 64-bit; every other one is 32-bit.
inline constexpr std::array<std::string_view, 3> validArch64{"amd64", "arm64", "ppc64le"};
inline constexpr std::array<std::string_view, 2> validBits{"32", "64"};
inline constexpr std::array<std::string_view, 4> validOS{"freebsd", "linux", "macos", "windows"};

// Exact byte membership.
template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view v) {
  for (auto m : set)
    if (m == v) return true;
  return false;
}

// The bit an arch of validArch goes with: "64" or "32".
constexpr std::string_view bitOf(std::string_view arch) {
  for (auto a : validArch64)
    if (a == arch) return "64";
  return "32";
}

// Checks branch, channel, arch, bit and os in that order; the first fault is returned.
[[nodiscard]] Result validateTuple(std::string_view branch, std::string_view channel,
                                   std::string_view arch, std::string_view bit,
                                   std::string_view os);

// Checks version, release time, the asset list and each asset's url and sha256.
[[nodiscard]] Result validateRelease(const Release& r);

}  // namespace store
