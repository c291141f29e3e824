// Instants: text that parses is written back in its own offset and parses again to the same
// instant and offset; an instant built from raw bytes (years 0 to 9999 in its own offset)
// is written as text that parses back to it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_util.h"
#include "json/instant.h"

namespace {

std::string rfc3339(const json::Instant& t) {
  std::string out;
  json::appendRFC3339(out, t);
  return out;
}

// Seconds of 0000-01-01T00:00:00 and of 10000-01-01T00:00:00, counted from the Unix epoch.
constexpr int64_t kYear0 = -62167219200;
constexpr int64_t kYear10000 = 253402300800;
constexpr int32_t kMaxOffset = (23 * 60 + 59) * 60;

void checkText(std::string_view text) {
  auto t = json::parseRFC3339(text);
  if (!t) {
    FUZZ_CHECK(!t.error().message.empty());
    return;
  }
  FUZZ_CHECK(t->nanos >= 0 && t->nanos < 1'000'000'000);
  FUZZ_CHECK(t->offset % 60 == 0 && t->offset >= -kMaxOffset && t->offset <= kMaxOffset);
  const std::string written = rfc3339(*t);
  auto back = json::parseRFC3339(written);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *t);
  FUZZ_CHECK(rfc3339(*back) == written);
  // The written form is the canonical one: text already in it comes back byte for byte.
  if (text == written) FUZZ_CHECK(rfc3339(*t) == text);
}

void checkRaw(const uint8_t* data, size_t size) {
  if (size < 16) return;
  uint64_t a, b;
  std::memcpy(&a, data, 8);
  std::memcpy(&b, data + 8, 8);
  json::Instant t;
  t.offset = static_cast<int32_t>(static_cast<int64_t>(b % (2 * 1440 - 1)) - 1439) * 60;
  t.nanos = static_cast<int32_t>((b >> 16) % 1'000'000'000);
  const uint64_t span = static_cast<uint64_t>(kYear10000 - kYear0);
  t.seconds = kYear0 + static_cast<int64_t>(a % span) - t.offset;  // local time within range
  const std::string written = rfc3339(t);
  auto back = json::parseRFC3339(written);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkText(fuzz::bytes(data, size));
  checkRaw(data, size);
  return 0;
}
