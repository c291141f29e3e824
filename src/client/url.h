// Server addresses of the client: http:// and https:// URLs without query or fragment.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "error/error.h"

namespace client {

struct Url {
  bool tls = false;      // https
  std::string host;      // name or address, IPv6 without brackets
  std::string port;      // "80" / "443" when the URL names none
  std::string basePath;  // the URL's path without a trailing slash, "" for the root

  // basePath followed by path (which begins with '/').
  std::string target(std::string_view path) const { return basePath + std::string(path); }
  // "host:port" as the Host header wants it (brackets around IPv6 literals).
  std::string authority() const;
};

// Reads an absolute http:// or https:// URL; the error says what is wrong with it.
[[nodiscard]] error::Result<Url> parseUrl(std::string_view text);

// s percent-encoded for a query value: everything but unreserved characters.
std::string encodeQueryValue(std::string_view s);

}  // namespace client
