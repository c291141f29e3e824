// Base64 as etcd's JSON gateway carries keys and values: the standard alphabet with padding
// (RFC 4648 section 4), and the URL-safe alphabet without padding used inside keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace etcd {

std::string base64Encode(std::string_view bytes);
// None unless text is canonical padded standard base64 (length a multiple of four, unused
// bits zero).
std::optional<std::string> base64Decode(std::string_view text);

std::string base64UrlEncode(std::string_view bytes);
// None unless text is canonical unpadded URL-safe base64.
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace etcd
