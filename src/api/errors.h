// Where errors become statuses.
#pragma once

#include "error/error.h"
#include "http/message.h"

namespace api {

// The write endpoints, which differ in the status of a failed write.
enum class WriteRoute { Publish, Products, Config, Rollout, Rollback };
// The one place where errors become statuses: 400 for input that cannot be read and for a
// refused change; for a change whose storing failed, 500 on config and 400 on publish and
// products, but 503 on any of them with a storage shared with other instances (an outage
// that a retry outlives); 422 for an idempotency key used by another request; 404 on the
// rollout route for a slot without a rollout, and on the rollback route for a history entry
// not found, where a failed store is 500; 500 for any other kind.
int statusOf(error::Kind kind, WriteRoute route, bool sharedStorage = false);
// Answers e on route: its kind's status and its message; a 503 says Retry-After.
void answerError(http::Response& w, const error::Error& e, WriteRoute route,
                 bool sharedStorage = false);

}  // namespace api
