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

bool Server::checkBearer(const http::Request& r, http::Response& w) const {
  if (apiToken_.empty()) return true;
  std::string_view auth = r.header("Authorization");
  constexpr std::string_view prefix = "Bearer ";
  bool ok = auth.starts_with(prefix);
  std::string_view presented = ok ? auth.substr(prefix.size()) : std::string_view();
  // Compare in time that depends only on the lengths, not on where the texts differ.
  unsigned char diff = presented.size() == apiToken_.size() ? 0 : 1;
  for (size_t i = 0; i < presented.size() && i < apiToken_.size(); i++)
    diff |= static_cast<unsigned char>(presented[i] ^ apiToken_[i]);
  if (ok && diff == 0) return true;
  w.error(401, "unauthorized");
  return false;
}

void Server::answerChange(const http::Request& r, http::Response& w, store::Change change,
                          WriteRoute route) const {
  http::Deferred answer = w.defer();
  store_.submit(std::move(change), [answer, &r, route](store::Result result) {
    answer.complete([&r, route, result = std::move(result)](http::Response& late) {
      if (!result) return answerError(late, result.error(), route);
      writeJSON(r, late, 200, R"({"status":"ok"})");
    });
  });
}

}  // namespace api
