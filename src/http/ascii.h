// ASCII helpers for header names and tokens, which HTTP compares without regard to case, and
// the comma-separated lists of header values.
#pragma once

#include <string_view>

#include "codec/hex.h"
#include "codec/list.h"

namespace http {

using codec::anyListItem;

}  // namespace http

namespace http::detail {

constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// a == b, ASCII letters compared without regard to case.
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// Whether the comma-separated list holds token (case-insensitive, blanks around items
// ignored), as in "Connection: keep-alive, close".
constexpr bool hasToken(std::string_view list, std::string_view token) {
  return anyListItem(list, [token](std::string_view item) { return iequals(item, token); });
}

// Whether every '%' in s starts a two-digit hexadecimal escape.
constexpr bool validEscapes(std::string_view s) {
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3)) {
    if (i + 2 >= s.size() || codec::hexValue(s[i + 1]) < 0 || codec::hexValue(s[i + 2]) < 0)
      return false;
  }
  return true;
}

}  // namespace http::detail
