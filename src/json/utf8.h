// UTF-8 decoding shared by the reader, the writer, message quoting and the store's white-space
// trimming.
//
// A sequence is valid when it is the shortest form of a scalar value (no surrogates, nothing
// above U+10FFFF). An invalid sequence counts as one bad byte, and decoding resumes at the
// next byte, so each byte of a broken sequence is replaced on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace json::utf8 {

// Decodes the sequence starting at p (p < end, *p >= 0x80). Returns its length (2..4) and
// sets cp, or returns 0 when the byte at p starts no valid sequence.
inline int decode(const unsigned char* p, const unsigned char* end, uint32_t& cp) {
  const unsigned char c = p[0];
  const size_t avail = static_cast<size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (avail < 2 || !cont(p[1])) return 0;
    cp = (uint32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (p[1] < lo || p[1] > hi || !cont(p[2])) return 0;
    cp = (uint32_t(c & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    if (p[1] < lo || p[1] > hi || !cont(p[2]) || !cont(p[3])) return 0;
    cp = (uint32_t(c & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) | (uint32_t(p[2] & 0x3F) << 6) |
         (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

inline constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The first byte from p on that is not ASCII, or end: eight bytes at a time where it can.
inline const unsigned char* skipASCII(const unsigned char* p, const unsigned char* end) {
  while (end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if ((word & 0x8080808080808080u) != 0) break;
    p += 8;
  }
  while (p < end && *p < 0x80) ++p;
  return p;
}

// Replaces each invalid byte of s[from..] with U+FFFD, in place.
inline void repair(std::string& s, size_t from) {
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = begin + s.size();
  const auto* p = begin + from;
  // Fast path: find the first invalid byte, if any.
  while ((p = skipASCII(p, end)) < end) {
    uint32_t cp;
    const int n = decode(p, end, cp);
    if (n == 0) break;
    p += n;
  }
  if (p == end) return;

  std::string fixed(s.data() + from, static_cast<size_t>(p - (begin + from)));
  while (p < end) {
    const auto* run = p;
    while ((p = skipASCII(p, end)) < end) {
      uint32_t cp;
      const int n = decode(p, end, cp);
      if (n == 0) break;
      p += n;
    }
    fixed.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p < end) {
      fixed.append(kReplacement, 3);
      ++p;
    }
  }
  s.resize(from);
  s += fixed;
}

}  // namespace json::utf8
