#include "json/instant.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>

namespace json {
namespace {

// The instant as the writer puts it, without quotes.
std::string rfc3339(const Instant& t) {
  std::string out;
  appendRFC3339(out, t);
  return out;
}

struct ParseCase {
  const char* text;
  int64_t seconds;
  int32_t nanos;
  int32_t offset;
  const char* written;  // rfc3339 of the parsed instant
};

TEST(InstantTest, ParsesAndWritesInItsOwnOffset) {
  const ParseCase cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"2000-01-01T00:00:00Z", 946684800, 0, 0, "2000-01-01T00:00:00Z"},
      // Kept in its offset, not converted to UTC; the fraction stays as short as written.
      {"2025-10-15T14:34:56.5+02:00", 1760531696, 500'000'000, 7200, "2025-10-15T14:34:56.5+02:00"},
      {"2025-10-15T07:04:56-05:30", 1760531696, 0, -19800, "2025-10-15T07:04:56-05:30"},
      {"2025-10-15T12:34:56.123456789Z", 1760531696, 123'456'789, 0,
       "2025-10-15T12:34:56.123456789Z"},
      // Digits past the ninth are dropped; trailing zeros are not written back.
      {"2025-10-15T12:34:56.1234567899999Z", 1760531696, 123'456'789, 0,
       "2025-10-15T12:34:56.123456789Z"},
      {"2025-10-15T12:34:56.500000000Z", 1760531696, 500'000'000, 0, "2025-10-15T12:34:56.5Z"},
      {"2025-10-15T12:34:56.000Z", 1760531696, 0, 0, "2025-10-15T12:34:56Z"},
      {"2025-10-15T12:34:56.000000001Z", 1760531696, 1, 0, "2025-10-15T12:34:56.000000001Z"},
      {"2024-02-29T23:59:59Z", 1709251199, 0, 0, "2024-02-29T23:59:59Z"},
      {"2000-02-29T12:00:00Z", 951825600, 0, 0, "2000-02-29T12:00:00Z"},
      {"2000-03-01T00:00:00+23:59", 951868800 - 86340, 0, 86340, "2000-03-01T00:00:00+23:59"},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999'999'999, 0,
       "9999-12-31T23:59:59.999999999Z"},
      {"0001-01-01T00:00:00Z", Instant::kZeroSeconds, 0, 0, "0001-01-01T00:00:00Z"},
      // Lower-case "t" and "z" are read; the upper-case letters are written.
      {"2025-10-15t12:34:56z", 1760531696, 0, 0, "2025-10-15T12:34:56Z"},
      {"0001-01-01t00:00:00z", Instant::kZeroSeconds, 0, 0, "0001-01-01T00:00:00Z"},
      {"2025-10-15T12:34:56.5z", 1760531696, 500'000'000, 0, "2025-10-15T12:34:56.5Z"},
      {"2025-10-15t14:34:56+02:00", 1760531696, 0, 7200, "2025-10-15T14:34:56+02:00"},
      // The zero instant seen from other offsets, also one that lies in year 0.
      {"0001-01-01T01:00:00+01:00", Instant::kZeroSeconds, 0, 3600, "0001-01-01T01:00:00+01:00"},
      {"0000-12-31T23:00:00-01:00", Instant::kZeroSeconds, 0, -3600, "0000-12-31T23:00:00-01:00"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().message;
    EXPECT_EQ(t->seconds, c.seconds);
    EXPECT_EQ(t->nanos, c.nanos);
    EXPECT_EQ(t->offset, c.offset);
    EXPECT_EQ(rfc3339(*t), c.written);
  }
}

TEST(InstantTest, ZeroInstantIgnoresOffset) {
  EXPECT_TRUE(Instant{}.isZero());
  EXPECT_EQ(rfc3339(Instant{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(parseRFC3339("0000-12-31T23:00:00-01:00")->isZero());
  EXPECT_FALSE(parseRFC3339("0001-01-01T00:00:00.5Z")->isZero());
  EXPECT_FALSE(parseRFC3339("0001-01-01T00:00:00+01:00")->isZero());
}

TEST(InstantTest, RefusesMalformedAndOutOfRangeText) {
  const char* cases[] = {
      "",
      "2025-10-15",
      "2025-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",  // century, not a leap year
      "2025-04-31T00:00:00Z",
      "2025-13-01T00:00:00Z",
      "2025-00-10T00:00:00Z",
      "2025-01-00T00:00:00Z",
      "2025-01-01T24:00:00Z",
      "2025-01-01T23:60:00Z",
      "2025-01-01T23:59:60Z",
      "2025-01-01T00:00:00+24:00",
      "2025-01-01T00:00:00+01:60",
      "2025-01-01T00:00:00+0100",
      "2025-01-01T00:00:00+01",
      "2025-01-01T00:00:00 +01:00",
      "2025-01-01T00:00:00",
      "2025-01-01 00:00:00Z",
      "2025-01-01x00:00:00Z",
      "2025-01-01T00:00:00zz",
      "2025-01-01T00:00:00Zz",
      "2025-01-01T00:00:00z+01:00",
      "2025-01-01T00:00:00.Z",
      "2025-01-01T00:00:00,5Z",
      "2025-01-01T00:00:00ZZ",
      "2025-1-01T00:00:00Z",
      "2025-01-01T0:00:00Z",
      " 2025-01-01T00:00:00Z",
      "+2025-01-01T00:00:00Z",
      "2025-01-01T00:00:00.5",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto t = parseRFC3339(c);
    EXPECT_FALSE(t.has_value());
    if (!t) {
      EXPECT_FALSE(t.error().message.empty());
    }
  }
}

// Parsing (days from dates) and writing (dates from days) are independent conversions;
// walking across the whole range checks each against the other.
TEST(InstantTest, WritingAndParsingAgreeAcrossTheCalendar) {
  const int64_t last = 253402300799;  // 9999-12-31T23:59:59Z
  const int32_t offsets[] = {0, 3600, -3600, 5 * 3600 + 1800, -(23 * 3600 + 59 * 60)};
  int checked = 0;
  for (int64_t s = Instant::kZeroSeconds + 86400; s < last - 86400; s += 86400 * 97 + 3607) {
    for (int32_t off : offsets) {
      Instant t{s, 250'000'000, off};
      const std::string text = rfc3339(t);
      auto back = parseRFC3339(text);
      ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message;
      ASSERT_EQ(*back, t) << text;
    }
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

TEST(InstantTest, AppendsWithoutDisturbingWhatIsThere) {
  std::string out = "at ";
  appendRFC3339(out, Instant{0, 0, 0});
  EXPECT_EQ(out, "at 1970-01-01T00:00:00Z");
}

TEST(InstantTest, NowIsUTCAndNearTheSystemClock) {
  // The same clock on both sides: time() reads a coarser clock that may lag the fine one by a
  // tick, so a second boundary between the two reads made this fail now and then.
  const auto secondsNow = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = secondsNow();
  const Instant now = Instant::nowUTC();
  const int64_t after = secondsNow();
  EXPECT_EQ(now.offset, 0);
  EXPECT_GE(now.nanos, 0);
  EXPECT_LT(now.nanos, 1'000'000'000);
  EXPECT_GE(now.seconds, before);
  EXPECT_LE(now.seconds, after);
  auto back = parseRFC3339(rfc3339(now));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, now);
}

}  // namespace
}  // namespace json
