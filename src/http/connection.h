// One accepted connection, served by a small asynchronous state machine: read a request,
// route it, write the answer, repeat while the connection is kept alive.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/router.h"
#include "http/server.h"

namespace http::detail {

// A socket bound to one thread's io_context (no type-erased executor on the hot path).
using Socket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// Serves socket with router until the connection ends; the session keeps itself alive.
// Call on the thread that runs the socket's io_context. observer may be null.
void serveConnection(Socket socket, const Router& router, Observer* observer);

}  // namespace http::detail
