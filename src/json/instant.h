// Instants: a point in time to the nanosecond together with the zone offset it was written
// with, read and written as RFC 3339 text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "error/error.h"

namespace json {

struct Instant {
  // Seconds of 0001-01-01T00:00:00Z counted from 1970-01-01T00:00:00Z.
  static constexpr int64_t kZeroSeconds = -62135596800;

  int64_t seconds = kZeroSeconds;  // the instant in UTC, whole seconds since the Unix epoch
  int32_t nanos = 0;               // 0 .. 999'999'999
  int32_t offset = 0;              // zone offset in seconds east of UTC, kept for writing

  // True for the zero instant (January 1 of year 1, 00:00:00 UTC), whatever the offset.
  bool isZero() const { return seconds == kZeroSeconds && nanos == 0; }
  bool operator==(const Instant&) const = default;

  // The current time in UTC (offset 0).
  static Instant nowUTC();
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", with "t" and "z" allowed for "T"
// and "Z". Fields are range-checked
// (month, day of month with leap years, hour < 24, minute < 60, second < 60, offset hours
// < 24); a fraction has at least one digit, digits past the ninth are dropped. Errors are
// of kind Invalid.
[[nodiscard]] error::Result<Instant> parseRFC3339(std::string_view text);

// Appends the instant in its own offset, the fraction up to its last non-zero digit, "Z" for
// a zero offset. No quotes.
void appendRFC3339(std::string& out, const Instant& t);

}  // namespace json
