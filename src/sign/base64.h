// Base64 in the two alphabets of RFC 4648: the standard one with padding (byte sequences of
// structured header fields) and the URL-safe one without padding (key ids).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sign {

// Standard alphabet, padded with '='.
std::string base64(std::string_view bytes);

// URL-safe alphabet ('-' and '_'), no padding.
std::string base64urlUnpadded(std::string_view bytes);

// Reads the standard alphabet. Padding may be present or absent, as structured fields allow;
// anything else (a foreign character, '=' before the end, a length that no encoding has) is
// refused with nullopt.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace sign
