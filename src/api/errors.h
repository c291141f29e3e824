// Where errors become statuses.
#pragma once

#include "error/error.h"
#include "http/message.h"

namespace api {

// The write endpoints, which differ in the status of a failed write.
enum class WriteRoute { Publish, Products, Config };
// The one place where errors become statuses: 400 for input that cannot be read and for a
// refused change; for a change whose storing failed, 500 on config and 400 on publish and
// products; 500 for any other kind.
int statusOf(error::Kind kind, WriteRoute route);
// Answers e on route: its kind's status and its message.
void answerError(http::Response& w, const error::Error& e, WriteRoute route);

}  // namespace api
