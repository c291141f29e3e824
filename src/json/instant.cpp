// RFC 3339 instants on a proleptic Gregorian calendar, computed with days-from-civil
// arithmetic so that every year from 0 to 9999 (and a little beyond, through offsets)
// converts exactly.
#include "json/instant.h"

#include <chrono>

namespace json {
namespace {

// Converts between RFC 3339 text and an Instant by way of a count of days from 1970. Parsing
// checks the fixed-position fields, turns the date into days, and subtracts the zone offset, so
// the stored seconds are UTC. Writing adds the offset back, splits the sum into day and time of
// day, and turns the day into a date again. Both directions rest on the same pair of day-count
// functions, which must stay exact inverses.
constexpr int64_t kSecondsPerDay = 86400;

// Days from 1970-01-01 to y-m-d (proleptic Gregorian; y may be 0 or negative).
constexpr int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, so a leap day is the last day of
  // its year and shifts no later month.
  y -= m <= 2;
  // Rounds down for negative years too: y = -1 gives era -1 and yoe 399, so yoe stays within
  // 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months run from March = 0, and (153 * mp + 2) / 5 is the number of days before month mp: for
  // April, 155 / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days; 719468 is the day count from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

// Inverse of daysFromCivil.
constexpr Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters only on the era's final
  // day: for doe = 146096 it yields 145999 / 365 = 399, where 146000 would give year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(daysFromCivil(1, 1, 1) * kSecondsPerDay == Instant::kZeroSeconds);

constexpr bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr unsigned daysInMonth(int64_t y, unsigned m) {
  constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12, so the parser checks the month before it asks for the day limit.
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the n digits at text[pos..pos+n) into out; false when any is not a digit.
bool digits(std::string_view text, size_t pos, size_t n, int& out) {
  if (pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!isDigit(text[i])) return false;
    v = v * 10 + (text[i] - '0');
  }
  out = v;
  return true;
}

// Writes v with at least `width` digits (zero-padded) at w; returns the end.
char* putDigits(char* w, int64_t v, int width) {
  char buf[24];
  int n = 0;
  const bool negative = v < 0;
  // Negating as unsigned keeps the smallest int64_t from overflowing.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (n < width) buf[n++] = '0';
  if (negative) *w++ = '-';
  while (n > 0) *w++ = buf[--n];
  return w;
}

}  // namespace

Instant Instant::nowUTC() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  Instant t;
  t.seconds = ns / 1'000'000'000;
  int64_t rest = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative rest: -1 ns becomes
  // second -1 with 999'999'999 nanos.
  if (rest < 0) {
    rest += 1'000'000'000;
    t.seconds -= 1;
  }
  t.nanos = static_cast<int32_t>(rest);
  t.offset = 0;
  return t;
}

error::Result<Instant> parseRFC3339(std::string_view s) {
  auto bad = [](const char* why) { return error::fail(error::Kind::Invalid, why); };
  int year, month, day, hour, minute, second;
  // This length also makes the fixed indexes below valid, up to s[19].
  if (s.size() < 20) return bad("too short for YYYY-MM-DDTHH:MM:SSZ");
  if (!digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day))
    return bad("malformed date");
  if (s[10] != 'T' && s[10] != 't') return bad("missing T between date and time");
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return bad("malformed time of day");
  if (month < 1 || month > 12) return bad("month out of range");
  if (day < 1 || static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month)))
    return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");

  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t first = pos;
    // The first digit is worth 100'000'000 ns, so ".5" gives 500'000'000.
    int scale = 100'000'000;
    while (pos < s.size() && isDigit(s[pos])) {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;  // reaches 0 after the ninth digit: later digits are dropped
      ++pos;
    }
    if (pos == first) return bad("fraction of a second without digits");
  }

  int32_t offset = 0;
  // Takes all the remaining text, so anything after the zone, or a missing zone, is refused as
  // malformed.
  std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om)) return bad("malformed zone offset");
    if (oh > 23) return bad("zone offset hour out of range");
    if (om > 59) return bad("zone offset minute out of range");
    offset = (oh * 60 + om) * 60;
    if (zone[0] == '-') offset = -offset;
  } else {
    return bad("malformed zone offset");
  }

  Instant t;
  const int64_t days =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // 01:00 at +02:00 is 23:00 UTC of the previous day; the subtraction crosses the day boundary by
  // itself.
  t.seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offset = offset;
  return t;
}

void appendRFC3339(std::string& out, const Instant& t) {
  const int64_t local = t.seconds + t.offset;
  int64_t days = local / kSecondsPerDay;
  int64_t secs = local % kSecondsPerDay;
  // Keeps the time of day in 0..86399 before the epoch: local = -1 becomes day -1, second 86399,
  // which is 23:59:59.
  if (secs < 0) {
    secs += kSecondsPerDay;
    days -= 1;
  }
  const Civil c = civilFromDays(days);
  char buf[64];
  char* w = putDigits(buf, c.year, 4);
  *w++ = '-';
  w = putDigits(w, c.month, 2);
  *w++ = '-';
  w = putDigits(w, c.day, 2);
  *w++ = 'T';
  w = putDigits(w, secs / 3600, 2);
  *w++ = ':';
  w = putDigits(w, secs / 60 % 60, 2);
  *w++ = ':';
  w = putDigits(w, secs % 60, 2);
  if (t.nanos > 0) {
    *w++ = '.';
    char* frac = w;
    // Padding to nine digits keeps leading zeros: 5'000'000 is written as 005000000 and trimmed to
    // 005. As nanos is above zero, the trimming stops before the point.
    w = putDigits(w, t.nanos, 9);
    while (w > frac && w[-1] == '0') --w;  // up to the last non-zero digit
  }
  if (t.offset == 0) {
    *w++ = 'Z';
  } else {
    int32_t minutes = t.offset / 60;
    *w++ = minutes < 0 ? '-' : '+';
    // The sign is already written, so only the magnitude is split: -5400 seconds is -90 minutes,
    // written -01:30.
    if (minutes < 0) minutes = -minutes;
    w = putDigits(w, minutes / 60, 2);
    *w++ = ':';
    w = putDigits(w, minutes % 60, 2);
  }
  out.append(buf, static_cast<size_t>(w - buf));
}

}  // namespace json
