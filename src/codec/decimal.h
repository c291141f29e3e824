// Decimal digits of whole numbers, appended without a temporary string.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace codec {

// Appends n in decimal.
inline void appendNumber(std::string& out, uint64_t n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

}  // namespace codec
