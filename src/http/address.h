// The listening address: "host:port", "[v6-literal]:port" or ":port", resolved and bound.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "error/error.h"
#include "http/serving.h"

namespace http::detail {

struct HostPort {
  std::string_view host;  // without brackets; empty for every interface
  unsigned short port = 0;
};

// Splits address; the error (of kind Invalid) is the reason alone.
error::Result<HostPort> splitAddress(std::string_view address);

// The endpoint for a host: an address literal as it is, a name through the resolver, taking
// its first IPv4 address when it has one. An empty host gives the IPv6 any-address.
error::Result<boost::asio::ip::tcp::endpoint> endpointFor(const HostPort& hp,
                                                          boost::asio::io_context& context);

// Opens, binds and listens; the error is the reason alone. No SO_REUSEPORT: a second server
// on the same port must fail here.
[[nodiscard]] error::Result<> openAcceptor(Acceptor& acceptor,
                                           boost::asio::ip::tcp::endpoint endpoint,
                                           bool everyInterface);

}  // namespace http::detail
