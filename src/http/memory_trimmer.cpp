/*
 * Once a second, hands freed heap memory back when 64 or more connections have ended since the
 * last trim.
 */
#include "http/memory_trimmer.h"

#include <malloc.h>

#include <chrono>

namespace http::detail {

MemoryTrimmer::MemoryTrimmer(boost::asio::io_context& context, ConnectionHub& hub)
    : timer_(context.get_executor()), hub_(hub) {}

void MemoryTrimmer::start() {
  timer_.expires_after(std::chrono::seconds(1));
  timer_.async_wait([this](boost::system::error_code ec) {
    // A cancelled wait ends the cycle, since start() is not reached.
    if (ec) return;
    if (hub_.closedSinceTrim.load(std::memory_order_relaxed) >= kConnections) {
      hub_.closedSinceTrim.store(0, std::memory_order_relaxed);
      malloc_trim(0);
    }
    start();
  });
}

}  // namespace http::detail
