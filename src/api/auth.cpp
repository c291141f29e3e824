// Who may write: the bearer check of the write routes and the scope of the token presented.
#include "api/server.h"

namespace api {

std::optional<auth::Pass> Server::checkBearer(const http::Request& r, http::Response& w) const {
  auto pass = guard_.check(r.header("Authorization"), json::Instant::nowUTC());
  if (!pass) {
    w.error(pass.error().status, pass.error().message);
    return std::nullopt;
  }
  if (guard_.scoped()) w.actor = pass->actor();
  return std::move(*pass);
}

bool Server::checkScope(const auth::Pass& pass, http::Response& w, auth::Action action,
                        std::string_view product, std::optional<std::string_view> channel) const {
  auto denied = guard_.deny(pass, action, product, channel);
  if (!denied) return true;
  w.error(denied->status, denied->message);
  return false;
}

}  // namespace api
