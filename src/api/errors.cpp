/*
 * Maps an error's kind to a status by the route and the kind of storage, then writes the answer
 * from it.
 */
#include "api/errors.h"

namespace api {

// Seconds a client waits before it retries a write the shared storage did not take.
constexpr std::string_view kRetryAfter = "1";

int statusOf(error::Kind kind, WriteRoute route, bool sharedStorage) {
  switch (kind) {
    case error::Kind::Invalid:
    case error::Kind::Refused:
      return 400;
    case error::Kind::Mismatch:
      return 422;
    case error::Kind::Storage:
      if (sharedStorage) return 503;
      return route == WriteRoute::Config || route == WriteRoute::Rollback ? 500 : 400;
    case error::Kind::NotFound:
      if (route == WriteRoute::Rollout || route == WriteRoute::Rollback) return 404;
      // NotFound on the other routes leaves the switch and ends in the 500 below.
      break;
    case error::Kind::System:
    case error::Kind::Connect:
    case error::Kind::TlsVerify:
    case error::Kind::Transfer:
      break;
  }
  return 500;
}

void answerError(http::Response& w, const error::Error& e, WriteRoute route, bool sharedStorage) {
  const int status = statusOf(e.kind, route, sharedStorage);
  w.error(status, e.message);
  // Storage errors with a shared storage are the one case that yields 503, so the header never
  // accompanies a refused or invalid request.
  if (status == 503) w.set("Retry-After", kRetryAfter);
}

}  // namespace api
