// Reason phrases for status codes.
#pragma once

#include <string_view>

namespace http::detail {

// The standard reason phrase of status ("Moved Permanently" for 301); "" when unknown.
std::string_view statusText(int status);

}  // namespace http::detail
