// Query strings: Request::query agrees with a plain reading of the rules (pairs split on '&',
// '+' a blank, %XX a byte, the first pair whose key matches answers, a pair with a malformed
// escape in its key or value is passed over, a key without '=' gives ""); a value percent-
// encoded into a query comes back as it was; decodedPath never grows the path.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/hex.h"
#include "fuzz_util.h"
#include "http/message.h"

namespace {

using codec::hexValue;

std::optional<std::string> decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0)
        return std::nullopt;
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether some pair of raw has a well-formed key that decodes to key.
bool keyPresent(std::string_view raw, std::string_view key) {
  size_t start = 0;
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view pair = raw.substr(start, amp - start);
    start = amp + 1;
    if (auto k = decode(pair.substr(0, pair.find('='))); k && *k == key && !pair.empty())
      return true;
  }
  return false;
}

std::string reference(std::string_view raw, std::string_view key) {
  size_t start = 0;
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view pair = raw.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto k = decode(pair.substr(0, eq));
    if (!k || *k != key) continue;
    if (eq == std::string_view::npos) return "";
    if (auto v = decode(pair.substr(eq + 1))) return *v;
  }
  return "";
}

std::string encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) codec::appendPercentEscape(out, c);
  return out;
}

}  // namespace

// Input: key, a NUL byte, the raw query (and after a second NUL, a value to encode).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  const size_t nul = input.find('\0');
  const std::string_view key = input.substr(0, nul);
  std::string_view raw = nul == std::string_view::npos ? "" : input.substr(nul + 1);
  std::string_view value;
  if (size_t nul2 = raw.find('\0'); nul2 != std::string_view::npos) {
    value = raw.substr(nul2 + 1);
    raw = raw.substr(0, nul2);
  }

  http::Request r;
  r.rawQuery = raw;
  FUZZ_CHECK(r.query(key) == reference(raw, key));

  // A pair made by encoding key and value answers when no earlier pair names the key.
  const std::string pair = encode(key) + "=" + encode(value);
  http::Request lone;
  lone.rawQuery = pair;
  FUZZ_CHECK(lone.query(key) == value);
  if (!keyPresent(raw, key)) {
    const std::string built = std::string(raw) + "&" + pair;
    http::Request b;
    b.rawQuery = built;
    FUZZ_CHECK(b.query(key) == value);
  }

  http::Request p;
  p.path = input;
  FUZZ_CHECK(p.decodedPath().size() <= input.size());
  return 0;
}
