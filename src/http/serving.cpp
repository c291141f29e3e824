/*
 * Ends the contexts' run loops and words error codes for messages.
 */
#include "http/serving.h"

#include "error/error.h"

namespace http::detail {

void stopAll(Contexts& contexts) {
  // Asio lets stop() be called from any thread.
  for (auto& context : contexts) context->stop();
}

std::string errorText(const boost::system::error_code& ec) {
  return error::lowerFirst(ec.message());
}

}  // namespace http::detail
