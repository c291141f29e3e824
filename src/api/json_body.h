// Request bodies: strict, bounded JSON.
#pragma once

#include "error/error.h"
#include "http/message.h"
#include "json/decode.h"
#include "json/reader.h"

namespace api {

// Parses the body as one JSON value (at most the body limit; what follows the value is not
// examined) and hands it to decode(d, value), with d strict. The error's message is
// "invalid json: " and the reader's or decoder's message.
template <class F>
[[nodiscard]] error::Result<> parseJSON(const http::Request& r, F&& decode) {
  auto doc = json::parse(r.body);
  if (!doc) return error::fail(error::Kind::Invalid, "invalid json: " + doc.error().message);
  json::Decoder d(true);
  if (!decode(d, doc->root()))
    return error::fail(error::Kind::Invalid, "invalid json: " + d.result().error().message);
  return {};
}

}  // namespace api
