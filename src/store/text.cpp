#include "store/text.h"

#include <cstdint>

#include "json/utf8.h"

namespace store {
namespace {

bool isSpaceRune(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the white-space rune at the start of s, or 0.
size_t spaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (*p < 0x80) return isSpaceRune(*p) ? 1 : 0;
  uint32_t r = 0;
  const int n = json::utf8::decode(p, p + s.size(), r);
  return n > 0 && isSpaceRune(r) ? static_cast<size_t>(n) : 0;
}

// Length of the white-space rune at the end of s, or 0.
size_t spaceAtBack(std::string_view s) {
  if (s.empty()) return 0;
  auto last = static_cast<unsigned char>(s.back());
  if (last < 0x80) return isSpaceRune(last) ? 1 : 0;
  // The white-space runes are all at most three bytes long.
  for (size_t n = 2; n <= 3 && n <= s.size(); n++) {
    if (spaceAtFront(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = spaceAtBack(s)) s.remove_suffix(n);
  return s;
}

std::string_view firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts)
    if (!isBlank(t)) return t;
  return {};
}

}  // namespace store
