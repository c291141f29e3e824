// Text helpers: white-space trimming by Unicode's definition of white space.
#pragma once

#include <string_view>

namespace store {

// s without leading and trailing Unicode white space (invalid UTF-8 is not white space).
std::string_view trimSpace(std::string_view s);

// True when s is empty after trimming.
inline bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

}  // namespace store
