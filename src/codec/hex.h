// Hexadecimal digits: writing a byte as two digits, reading a digit's value, and the '%XX'
// escape of URLs.
#pragma once

#include <string>

namespace codec {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// The value of a hexadecimal digit of either case, or -1.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes b as two digits of digits (kHexLower or kHexUpper) at out; returns the end.
constexpr char* putHexByte(char* out, unsigned char b, const char* digits = kHexLower) {
  out[0] = digits[b >> 4];
  out[1] = digits[b & 15];
  return out + 2;
}

// Appends b as two lower-case digits.
inline void appendHexByte(std::string& out, unsigned char b) {
  out.push_back(kHexLower[b >> 4]);
  out.push_back(kHexLower[b & 15]);
}

// Appends the URL escape of b: '%' and two upper-case digits.
inline void appendPercentEscape(std::string& out, unsigned char b) {
  out.push_back('%');
  out.push_back(kHexUpper[b >> 4]);
  out.push_back(kHexUpper[b & 15]);
}

}  // namespace codec
