// Text helpers: white-space trimming by Unicode's definition of white space.
#pragma once

#include <initializer_list>
#include <string_view>

namespace store {

// s without leading and trailing Unicode white space (invalid UTF-8 is not white space).
std::string_view trimSpace(std::string_view s);

// True when s is empty after trimming.
inline bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

// The first text that is not blank, as received (untrimmed); "" when all are blank.
std::string_view firstNonEmpty(std::initializer_list<std::string_view> texts);

}  // namespace store
