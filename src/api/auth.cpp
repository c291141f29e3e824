// Who may write: the bearer check of the write routes and the scope of the token presented.
#include "api/server.h"
#include "store/text.h"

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

bool Server::checkSlotScope(const auth::Pass& pass, http::Response& w, std::string& product,
                            std::string_view channel) const {
  if (!pass.token || !guard_.scoped()) return true;
  // The product is resolved here, as the store would, and handed on resolved, so that the
  // change lands where its scope was checked even if the default product changes meanwhile.
  std::string resolved(store::trimSpace(product));
  if (resolved.empty()) resolved = store_.snapshot()->DefaultProduct;
  if (resolved.empty()) {
    w.error(400, "product required (none configured as default)");
    return false;
  }
  if (!checkScope(pass, w, auth::Action::Publish, resolved, channel)) return false;
  product = std::move(resolved);
  return true;
}

}  // namespace api
