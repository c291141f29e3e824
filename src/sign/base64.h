// Base64 for signatures and structured header fields: the shared codec's names in this
// namespace.
#pragma once

#include "codec/base64.h"

namespace sign {

using codec::base64;
using codec::base64urlUnpadded;
using codec::decodeBase64;

}  // namespace sign
