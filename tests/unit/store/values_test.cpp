/*
 * Holds the validators of slot tuples and releases, and the white space functions, to exact
 * results. Both validator tests are tables in which an empty wanted message means that the input
 * is accepted. The order of the checks is tested too: a row with two faults expects the message of
 * the one checked first.
 */
#include "store/values.h"

#include <gtest/gtest.h>

#include "store/text.h"

namespace store {
namespace {

struct TupleCase {
  const char *branch, *channel, *arch, *bit, *os, *want;  // want "" = valid
};

TEST(ValidateTuple, ChecksInOrderWithExactMessages) {
  // A branch may be padded but not blank, while a channel must match exactly: " stable" is
  // refused, and the message repeats it with its space. The pairing rows need each value to be
  // valid alone: "386" and "64" both are, but not together.
  const TupleCase cases[] = {
      {"12.x", "stable", "amd64", "64", "windows", ""},
      {" 12.x ", "beta", "386", "32", "linux", ""},
      {"   ", "stable", "amd64", "64", "windows", "branch required, e.g. '12.x'"},
      {"\u3000\t", "stable", "amd64", "64", "windows", "branch required, e.g. '12.x'"},
      {"12.x", "", "amd64", "64", "windows", "invalid channel: "},
      {"12.x", "Stable", "amd64", "64", "windows", "invalid channel: Stable"},
      {"12.x", " stable", "amd64", "64", "windows", "invalid channel:  stable"},
      {"12.x", "stable", "x86_64", "64", "windows", "invalid arch: x86_64"},
      {"12.x", "stable", "amd64", "64bit", "windows", "invalid bit: 64bit (use '32' or '64')"},
      {"12.x", "stable", "amd64", "64", "darwin", "invalid os: darwin"},
      {"12.x", "stable", "386", "64", "linux", "invalid bit 64 for arch 386; expected 32"},
      {"12.x", "stable", "armv7", "64", "linux", "invalid bit 64 for arch armv7; expected 32"},
      {"12.x", "stable", "arm64", "32", "linux", "invalid bit 32 for arch arm64; expected 64"},
      {"12.x", "stable", "ppc64le", "32", "linux", "invalid bit 32 for arch ppc64le; expected 64"},
      // The first fault wins: channel before os, os before the pairing.
      {"12.x", "gold", "amd64", "64", "darwin", "invalid channel: gold"},
      {"12.x", "stable", "amd64", "32", "darwin", "invalid os: darwin"},
  };
  for (const auto& c : cases) {
    auto r = validateTuple(c.branch, c.channel, c.arch, c.bit, c.os);
    // The streamed r.error() is evaluated only when the assertion fails, so it is not read from a
    // valid result. In the other branch "(valid)" makes an unwanted acceptance readable in the
    // output.
    if (*c.want == '\0')
      EXPECT_TRUE(r.has_value()) << c.branch << "/" << c.channel << ": " << r.error().message;
    else
      EXPECT_EQ(r ? std::string("(valid)") : r.error().message, c.want);
  }
}

// Passes every check, so a row's message comes from that row's change alone.
Release validRelease() {
  Release r;
  r.Version = "1.0";
  r.ReleasedAt = *json::parseRFC3339("2025-10-15T12:34:56Z");
  r.Assets.emplace().push_back(Asset{"https://x/a", "abc"});
  return r;
}

TEST(ValidateRelease, ChecksInOrderWithExactMessages) {
  struct Case {
    const char* name;
    // A lambda without captures converts to a plain function pointer, which lets each row carry
    // its own change.
    void (*change)(Release&);
    const char* want;
  } cases[] = {
      {"valid", [](Release&) {}, ""},
      {"blank version", [](Release& r) { r.Version.assign(1, ' '); }, "release.version required"},
      {"no time", [](Release& r) { r.ReleasedAt = {}; }, "release.released_at required (RFC3339)"},
      {"zero time in another offset",
       [](Release& r) { r.ReleasedAt = *json::parseRFC3339("0001-01-01T02:00:00+02:00"); },
       "release.released_at required (RFC3339)"},
      {"absent assets", [](Release& r) { r.Assets.reset(); }, "release.assets must not be empty"},
      {"empty assets", [](Release& r) { r.Assets->clear(); }, "release.assets must not be empty"},
      {"second url", [](Release& r) { r.Assets->push_back(Asset{"", "x"}); },
       "assets[1].url required"},
      {"url before sha", [](Release& r) { (*r.Assets)[0] = Asset{}; }, "assets[0].url required"},
      {"sha", [](Release& r) { (*r.Assets)[0].SHA256.clear(); }, "assets[0].sha256 required"},
      {"blanks pass", [](Release& r) { (*r.Assets)[0] = Asset{" ", " "}; }, ""},
      {"version first",
       [](Release& r) {
         // Two faults at once: the version is reported although the assets are absent as well.
         r.Version.clear();
         r.Assets.reset();
       },
       "release.version required"},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so no change carries over to the next.
    Release r = validRelease();
    c.change(r);
    auto res = validateRelease(r);
    EXPECT_EQ(res ? std::string() : res.error().message, c.want) << c.name;
  }
}

// White space goes from both ends only, and by code point, not by byte. In the cut sequences
// below, F3 masked with 0F leaves 3, which shifted by 12 bits gives 3000 hex; a decoder that
// skipped the check of the lead byte would trim them.
TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(trimSpace("\u00a0\u2003x\u3000"), "x");
  EXPECT_EQ(trimSpace("\xff "), "\xff");  // invalid UTF-8 is not white space
  // Nor are cut four-byte leads that a loose decoder reads as U+3000 and U+2000.
  EXPECT_EQ(trimSpace("\xF3\x80\x80x\xF2\x80\x80"), "\xF3\x80\x80x\xF2\x80\x80");
  // A string is blank when nothing but white space is in it, line and paragraph separators
  // included.
  EXPECT_TRUE(isBlank("\u2028\u2029\u0085"));
  EXPECT_FALSE(isBlank("\u200b"));  // zero-width space is no white space
}

}  // namespace
}  // namespace store
