#include "http/serving.h"

#include "http/ascii.h"

namespace http::detail {

void stopAll(Contexts& contexts) {
  for (auto& context : contexts) context->stop();
}

std::string errorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = lowerAscii(text[0]);
  return text;
}

}  // namespace http::detail
