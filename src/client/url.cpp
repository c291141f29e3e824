/*
 * Turns the text of a server URL into the parts a request needs, and rebuilds the Host value from
 * them. Parts that Url has no field for are refused instead of silently dropped. Query values are
 * escaped separately, byte by byte.
 */
#include "client/url.h"

#include <boost/url/parse.hpp>

#include "codec/hex.h"

namespace client {

error::Result<Url> parseUrl(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed)
    return error::fail(error::Kind::Invalid, "not an absolute URL: " + std::string(text));
  const auto& u = *parsed;
  Url out;
  if (u.scheme_id() == boost::urls::scheme::https) {
    out.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::http) {
    return error::fail(error::Kind::Invalid,
                       "only http:// and https:// URLs are supported: " + std::string(text));
  }
  if (u.has_query() || u.has_fragment())
    return error::fail(error::Kind::Invalid,
                       "the server URL takes no query or fragment: " + std::string(text));
  if (u.has_userinfo())
    return error::fail(error::Kind::Invalid,
                       "the server URL takes no user information: " + std::string(text));
  // The address is stored without its brackets, which authority() puts back; host() would include
  // them.
  if (u.host_type() == boost::urls::host_type::ipv6) {
    out.host = u.encoded_host_address();
  } else {
    out.host = u.host();
  }
  if (out.host.empty())
    return error::fail(error::Kind::Invalid, "the server URL has no host: " + std::string(text));
  out.port = u.has_port() ? std::string(u.port()) : (out.tls ? "443" : "80");
  // The path stays percent-encoded because target() puts it unchanged before the request path.
  // "/api//" becomes "/api", and "/" becomes "".
  out.basePath = u.encoded_path();
  while (!out.basePath.empty() && out.basePath.back() == '/') out.basePath.pop_back();
  return out;
}

std::string Url::authority() const {
  // The host field holds no port, so a colon in it marks an IPv6 literal. With tls, "::1" and port
  // "8443" give "[::1]:8443", while port "443" gives "[::1]".
  bool v6 = host.find(':') != std::string::npos;
  std::string a = v6 ? "[" + host + "]" : host;
  bool defaultPort = port == (tls ? "443" : "80");
  if (!defaultPort) a += ":" + port;
  return a;
}

std::string encodeQueryValue(std::string_view s) {
  std::string out;
  for (char ch : s) {
    // Bytes above 127 must be unsigned for the escape's digit look-up; a two-byte UTF-8 character
    // becomes two escapes, such as "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      codec::appendPercentEscape(out, c);
    }
  }
  return out;
}

}  // namespace client
