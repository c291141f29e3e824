/*
 * Refuses a tuple or release that breaks the store's rules, stopping at the first fault and
 * returning it as a Refused error whose text names the field. Both checks only read their
 * arguments and keep no state.
 */
#include "store/values.h"

#include "store/text.h"

namespace store {

Result validateTuple(std::string_view branch, std::string_view channel, std::string_view arch,
                     std::string_view bit, std::string_view os) {
  auto fail = [](std::string m) { return error::fail(Error::Kind::Refused, std::move(m)); };
  if (isBlank(branch)) return fail("branch required, e.g. '12.x'");
  if (!contains(validChannels, channel)) return fail("invalid channel: " + std::string(channel));
  if (!contains(validArch, arch)) return fail("invalid arch: " + std::string(arch));
  if (!contains(validBits, bit))
    return fail("invalid bit: " + std::string(bit) + " (use '32' or '64')");
  if (!contains(validOS, os)) return fail("invalid os: " + std::string(os));
  // Needs the arch check above, since bitOf answers "32" for any name it does not know. Arch
  // "arm64" with bit "32" passes both set checks and is refused here, expected "64".
  if (const std::string_view want = bitOf(arch); bit != want)
    return fail("invalid bit " + std::string(bit) + " for arch " + std::string(arch) +
                "; expected " + std::string(want));
  return {};
}

Result validateRelease(const Release& r) {
  auto fail = [](std::string m) { return error::fail(Error::Kind::Refused, std::move(m)); };
  if (isBlank(r.Version)) return fail("release.version required");
  if (r.ReleasedAt.isZero()) return fail("release.released_at required (RFC3339)");
  // An absent list and an empty one are refused alike; testing presence first keeps the
  // dereferences here and below valid.
  if (!r.Assets || r.Assets->empty()) return fail("release.assets must not be empty");
  for (size_t i = 0; i < r.Assets->size(); i++) {
    const Asset& a = (*r.Assets)[i];
    if (a.URL.empty()) return fail("assets[" + std::to_string(i) + "].url required");
    // The index counts from 0, so a second asset without a hash gives "assets[1].sha256 required".
    if (a.SHA256.empty()) return fail("assets[" + std::to_string(i) + "].sha256 required");
  }
  return {};
}

}  // namespace store
