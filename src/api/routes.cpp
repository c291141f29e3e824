#include "api/answer.h"
#include "api/server.h"

namespace api {

http::Router Server::routes() const {
  http::Router router;
  auto bind = [this](void (Server::*h)(const http::Request&, http::Response&) const) {
    return [this, h](const http::Request& r, http::Response& w) { (this->*h)(r, w); };
  };
  router.fallback(
      [](const http::Request& r, http::Response& w) { http::redirect(r, w, "/v1/manifest", 303); });
  router.exact("/healthz", bind(&Server::handleHealth));
  router.exact("/admin", bind(&Server::handleAdmin));
  router.exact("/v1/products", bind(&Server::handleProducts));
  router.exact("/v1/manifest", bind(&Server::handleManifest));
  router.exact("/v1/values", bind(&Server::handleValues));
  router.exact("/v1/branches", bind(&Server::handleBranches));
  router.exact("/v1/channels", bind(&Server::handleChannels));
  router.exact("/v1/latest", bind(&Server::handleLatest));
  router.subtree("/v1/latest/", bind(&Server::handleLatestPath));
  router.exact("/v1/publish", bind(&Server::handlePublish));
  router.exact("/v1/config", bind(&Server::handleConfig));
  return router;
}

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

void Server::answerChange(const http::Request& r, http::Response& w, store::Change change,
                          WriteRoute route) const {
  http::Deferred answer = w.defer();
  store_.submit(std::move(change), [answer, &r, route](store::Result result) {
    answer.complete([&r, route, result = std::move(result)](http::Response& w) {
      if (!result) return answerError(w, result.error(), route);
      writeJSON(r, w, 200, R"({"status":"ok"})");
    });
  });
}

}  // namespace api
