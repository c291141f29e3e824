#include "store/text.h"

#include <cstdint>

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
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return isSpaceRune(b0) ? 1 : 0;
  size_t n = b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || s.size() < n) return 0;
  uint32_t r = b0 & (n == 2 ? 0x1F : 0x0F);
  for (size_t i = 1; i < n; i++) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  // The white-space runes are all at most three bytes long and none has an overlong form
  // that decodes to it here except by invalid input, which we refuse.
  if ((n == 2 && r < 0x80) || (n == 3 && r < 0x800)) return 0;
  return isSpaceRune(r) ? n : 0;
}

// Length of the white-space rune at the end of s, or 0.
size_t spaceAtBack(std::string_view s) {
  if (s.empty()) return 0;
  auto last = static_cast<unsigned char>(s.back());
  if (last < 0x80) return isSpaceRune(last) ? 1 : 0;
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
