// The text forms of HTTP field values: optional white space (blanks and tabs) and
// comma-separated lists.
#pragma once

#include <string_view>

namespace codec {

// s without the blanks and tabs around it.
constexpr std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether pred(item) holds for some item of the comma-separated list, blanks and tabs around
// each item removed. An empty list has no item; otherwise every item counts, empty ones too.
template <class Pred>
constexpr bool anyListItem(std::string_view list, Pred&& pred) {
  if (list.empty()) return false;
  for (;;) {
    const size_t comma = list.find(',');
    if (pred(trimBlanks(list.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace codec
