// Entity tags of JSON answers and the If-None-Match test that turns them into 304.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/message.h"

namespace api {

// Length of an entity tag: two quotes around 64 hex digits.
inline constexpr size_t kEntityTagSize = 66;

// "\"" + lowercase hex SHA-256 of body + "\"".
std::string entityTag(std::string_view body);
// The same, written to out, which has room for kEntityTagSize bytes.
void entityTag(std::string_view body, char* out);

// True when the request's If-None-Match names tag (weak prefix and quotes ignored, any entry
// of a comma-separated list; "*" matches nothing).
bool etagMatches(const http::Request& r, std::string_view tag);

}  // namespace api
