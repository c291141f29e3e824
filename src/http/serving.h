// What the pieces of the server share: one io_context per serving thread, and the types bound
// to it (no type-erased executor on the hot path).
#pragma once

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace http::detail {

using Contexts = std::vector<std::unique_ptr<boost::asio::io_context>>;
using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp,
                                                    boost::asio::io_context::executor_type>;
using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                boost::asio::wait_traits<std::chrono::steady_clock>,
                                                boost::asio::io_context::executor_type>;

// Stops every context: their run() returns, pending handlers stay queued.
void stopAll(Contexts& contexts);

// The platform's text for ec, starting lower-case as the rest of a log line does.
std::string errorText(const boost::system::error_code& ec);

}  // namespace http::detail
