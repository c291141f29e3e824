/*
 * Takes a listening address from text to a listening socket: split it, find the endpoint, then
 * open, bind and listen. HostPort only views the caller's text, which must stay alive until the
 * endpoint is made. For an empty host the endpoint is the IPv6 any-address, which openAcceptor,
 * told that every interface is meant, makes serve IPv4 as well.
 */
#include "http/address.h"

#include <boost/asio/ip/v6_only.hpp>
#include <charconv>

namespace http::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

std::unexpected<error::Error> invalidAddress(std::string why) {
  return error::fail(error::Kind::Invalid, std::move(why));
}

}  // namespace

error::Result<HostPort> splitAddress(std::string_view address) {
  std::string_view host, port;
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return invalidAddress("missing ']' in address");
    // Refuses "[::1]" as well as "[::1]80": a colon must follow the bracket directly.
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return invalidAddress("missing port in address");
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return invalidAddress("missing port in address");
    host = address.substr(0, colon);
    // An IPv6 literal without brackets is ambiguous: "::1:80" would split into "::1" and "80", so
    // it is refused.
    if (host.find(':') != std::string_view::npos) {
      return invalidAddress("too many colons in address");
    }
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit, so the end is compared to refuse
  // "80x". Without the range check, 65536 would become port 0 in the cast below.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return invalidAddress("invalid port \"" + std::string(port) + "\"");
  }
  return HostPort{host, static_cast<unsigned short>(value)};
}

error::Result<tcp::endpoint> endpointFor(const HostPort& hp, asio::io_context& context) {
  if (hp.host.empty()) return tcp::endpoint(asio::ip::address_v6::any(), hp.port);
  error_code ec;
  // Literals are tried first, so they need no look-up.
  asio::ip::address literal = asio::ip::make_address(hp.host, ec);
  if (!ec) return tcp::endpoint(literal, hp.port);
  tcp::resolver resolver(context);
  // This call blocks until the resolver answers. numeric_service keeps the port from being looked
  // up as a service name.
  auto results =
      resolver.resolve(hp.host, std::to_string(hp.port), tcp::resolver::numeric_service, ec);
  if (!ec && results.empty()) ec = asio::error::host_not_found;
  if (ec) return invalidAddress("lookup " + std::string(hp.host) + ": " + errorText(ec));
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return results.begin()->endpoint();
}

error::Result<> openAcceptor(Acceptor& acceptor, tcp::endpoint endpoint, bool everyInterface) {
  auto failed = [](std::string what) { return error::fail(error::Kind::System, std::move(what)); };
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Replacing the endpoint also makes the IPv6 option below be skipped and bind use the IPv4
  // any-address on the same port.
  if (ec && everyInterface) {  // no IPv6 on this machine
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), endpoint.port());
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return failed("socket: " + errorText(ec));
  // Set before bind, where it takes effect: on POSIX systems a restarted server can then bind
  // while old connections linger in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return failed("setsockopt: " + errorText(ec));
  if (everyInterface && endpoint.address().is_v6()) {
    // The system's default for this option varies, so it is cleared explicitly, and before bind,
    // after which it can no longer change. IPv4 clients then arrive on this socket with mapped
    // addresses.
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return failed("setsockopt: " + errorText(ec));
  }
  acceptor.bind(endpoint, ec);
  if (ec) return failed("bind: " + errorText(ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen: " + errorText(ec));
  return {};
}

}  // namespace http::detail
