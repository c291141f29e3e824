#include "api/errors.h"

namespace api {

int statusOf(error::Kind kind, WriteRoute route) {
  switch (kind) {
    case error::Kind::Invalid:
    case error::Kind::Refused:
      return 400;
    case error::Kind::Storage:
      return route == WriteRoute::Config ? 500 : 400;
    case error::Kind::System:
    case error::Kind::NotFound:
    case error::Kind::Connect:
    case error::Kind::TlsVerify:
    case error::Kind::Transfer:
      break;
  }
  return 500;
}

void answerError(http::Response& w, const error::Error& e, WriteRoute route) {
  w.error(statusOf(e.kind, route), e.message);
}

}  // namespace api
