// Base64 in the two alphabets of RFC 4648: the standard one with '=' padding, and the
// URL-safe one ('-' and '_') without padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace codec {

// Standard alphabet, padded with '='.
std::string base64(std::string_view bytes);
// URL-safe alphabet, no padding.
std::string base64urlUnpadded(std::string_view bytes);

// Reads the standard alphabet as structured header fields allow: padding present or absent,
// unused bits of the last character ignored. A foreign character, '=' before the end or a
// length that no encoding has gives nullopt.
std::optional<std::string> decodeBase64(std::string_view text);

// The readings that accept only the one encoding base64 and base64urlUnpadded give for each
// byte string: padding exactly as they write it, unused bits zero.
std::optional<std::string> decodeBase64Canonical(std::string_view text);
std::optional<std::string> decodeBase64urlCanonical(std::string_view text);

}  // namespace codec
