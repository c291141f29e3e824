// The route table: each route's methods and CORS handling, applied before its handler.
#include <cstdint>

#include "api/json_answer.h"
#include "api/server.h"
#include "api/signatures.h"

namespace api {
namespace {

// Which answers of a route carry the CORS headers. Every route with CORS answers an OPTIONS
// preflight itself, whatever methods it admits otherwise.
enum class Cors : std::uint8_t {
  None,           // none, and OPTIONS is a method like any other
  PreflightOnly,  // the preflight alone (the write-only routes)
  Always,         // every answer, the refusals of a method included
};

// The methods a route admits; Any hands every method to the handler.
enum Methods : std::uint8_t { Any = 0, Get = 1, Post = 2 };

bool admits(std::uint8_t methods, std::string_view method) {
  if (methods == Any) return true;
  return ((methods & Get) && method == "GET") || ((methods & Post) && method == "POST");
}

// Sets Access-Control-Allow-Origin and Vary (and, when signing is on,
// Access-Control-Expose-Headers naming the signature headers); answers an OPTIONS preflight
// completely and returns true for it.
bool cors(const http::Request& r, http::Response& w) {
  w.set("Access-Control-Allow-Origin", "*");
  w.set("Vary", "Origin");
  if (signer() != nullptr) w.set("Access-Control-Expose-Headers", sign::kSignedHeaderNames);
  if (r.method != "OPTIONS") return false;
  w.set("Access-Control-Allow-Methods", "GET,POST,OPTIONS");
  w.set("Access-Control-Allow-Headers", "Authorization,Content-Type");
  w.status = 204;
  w.body.clear();
  return true;
}

// 405 "method not allowed", without an Allow header.
void methodNotAllowed(http::Response& w) { w.error(405, "method not allowed"); }

}  // namespace

http::Router Server::routes() const {
  http::Router router;
  using Member = void (Server::*)(const http::Request&, http::Response&) const;
  auto bind = [this](Cors cors_, std::uint8_t methods, Member h) -> http::Handler {
    return [this, cors_, methods, h](const http::Request& r, http::Response& w) {
      if (cors_ == Cors::Always && cors(r, w)) return;
      if (cors_ == Cors::PreflightOnly && r.method == "OPTIONS") {
        cors(r, w);
        return;
      }
      if (!admits(methods, r.method)) return methodNotAllowed(w);
      (this->*h)(r, w);
    };
  };
  router.fallback(
      [](const http::Request& r, http::Response& w) { http::redirect(r, w, "/v1/manifest", 303); });
  router.exact("/healthz", bind(Cors::Always, Any, &Server::handleHealth));
  router.exact("/admin", bind(Cors::None, Any, &Server::handleAdmin));
  router.exact("/v1/products", bind(Cors::Always, Get | Post, &Server::handleProducts));
  router.exact("/v1/manifest", bind(Cors::Always, Get, &Server::handleManifest));
  router.exact("/v1/values", bind(Cors::Always, Get, &Server::handleValues));
  router.exact("/v1/branches", bind(Cors::Always, Get, &Server::handleBranches));
  router.exact("/v1/channels", bind(Cors::Always, Get, &Server::handleChannels));
  router.exact("/v1/latest", bind(Cors::Always, Get, &Server::handleLatest));
  router.subtree("/v1/latest/", bind(Cors::Always, Get, &Server::handleLatestPath));
  router.exact("/v1/publish", bind(Cors::PreflightOnly, Post, &Server::handlePublish));
  router.exact("/v1/config", bind(Cors::PreflightOnly, Post, &Server::handleConfig));
  return router;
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
