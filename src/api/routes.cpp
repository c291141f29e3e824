// The route table: each route's methods and CORS handling, applied before its handler.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "api/json_answer.h"
#include "api/server.h"
#include "api/signatures.h"
#include "digest/sha256.h"
#include "http/ascii.h"
#include "sign/jwk.h"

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
bool cors(const http::Request& r, http::Response& w, const sign::Signer* signer) {
  w.set("Access-Control-Allow-Origin", "*");
  w.set("Vary", "Origin");
  if (signer != nullptr) w.set("Access-Control-Expose-Headers", sign::kSignedHeaderNames);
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

void Server::startSigning() {
  if (signer_ == nullptr) return;
  std::vector<sign::PublicKey> keys;
  for (const sign::PrivateKey& k : signer_->keys()) keys.push_back(k.publicKey());
  keys_ = cachedAnswer(sign::jwkSet(keys), signer_.get());
}

void Server::handleKeys(const http::Request& r, http::Response& w) const {
  sendCached(r, w, keys_, signer());
}

http::Router Server::routes() const {
  http::Router router;
  using Member = void (Server::*)(const http::Request&, http::Response&) const;
  auto bind = [this](Cors cors_, std::uint8_t methods, Member h) -> http::Handler {
    // The routes whose GETs answer from the state, and so are refused when it is too stale.
    const bool fromState = h != &Server::handleHealth && h != &Server::handleAdmin &&
                           h != &Server::handleReady && h != &Server::handleChangesPage;
    return [this, cors_, methods, h, fromState](const http::Request& r, http::Response& w) {
      if (cors_ == Cors::Always && cors(r, w, signer())) return;
      if (cors_ == Cors::PreflightOnly && r.method == "OPTIONS") {
        cors(r, w, signer());
        return;
      }
      if (!admits(methods, r.method)) return methodNotAllowed(w);
      if (fromState && r.method == "GET" && refusedAsStale(w)) return;
      (this->*h)(r, w);
    };
  };
  router.fallback(
      [](const http::Request& r, http::Response& w) { http::redirect(r, w, "/v1/manifest", 303); });
  router.exact("/healthz", bind(Cors::Always, Any, &Server::handleHealth));
  router.exact("/admin", bind(Cors::None, Any, &Server::handleAdmin));
  if (rollouts_) router.exact("/admin/rollouts", bind(Cors::None, Any, &Server::handleChangesPage));
  if (store_.snapshot()->history)
    router.exact("/admin/history", bind(Cors::None, Any, &Server::handleChangesPage));
  if (freshness_.staleness) router.exact("/readyz", bind(Cors::None, Get, &Server::handleReady));
  router.exact("/v1/products", bind(Cors::Always, Get | Post, &Server::handleProducts));
  router.exact("/v1/manifest", bind(Cors::Always, Get, &Server::handleManifest));
  router.exact("/v1/values", bind(Cors::Always, Get, &Server::handleValues));
  router.exact("/v1/branches", bind(Cors::Always, Get, &Server::handleBranches));
  router.exact("/v1/channels", bind(Cors::Always, Get, &Server::handleChannels));
  router.exact("/v1/latest", bind(Cors::Always, Get, &Server::handleLatest));
  router.subtree("/v1/latest/", bind(Cors::Always, Get, &Server::handleLatestPath));
  router.exact("/v1/publish", bind(Cors::PreflightOnly, Post, &Server::handlePublish));
  router.exact("/v1/config", bind(Cors::PreflightOnly, Post, &Server::handleConfig));
  // Without the history the paths are the catch-all's.
  if (store_.snapshot()->history) {
    router.exact("/v1/history", bind(Cors::Always, Get, &Server::handleHistory));
    router.exact("/v1/rollback", bind(Cors::PreflightOnly, Post, &Server::handleRollback));
  }
  // Without a signer there are no keys to tell: the path is the catch-all's.
  if (signer_ != nullptr) router.exact("/v1/keys", bind(Cors::Always, Get, &Server::handleKeys));
  // Without rollouts these paths are the catch-all's.
  if (rollouts_) {
    router.exact("/v1/rollouts", bind(Cors::Always, Get, &Server::handleRollouts));
    router.exact("/v1/rollout", bind(Cors::PreflightOnly, Post, &Server::handleRollout));
  }
  return router;
}

namespace {

// The Idempotency-Key of a write request: none when absent; a string item ("...") or a bare
// token, 1 to 255 characters; an error for any other value.
error::Result<std::optional<store::Store::Once>> onceOf(const http::Request& r) {
  const auto field = std::find_if(r.headers.begin(), r.headers.end(), [](const auto& h) {
    return http::detail::iequals(h.name, "Idempotency-Key");
  });
  if (field == r.headers.end()) return std::nullopt;
  std::string_view key = field->value;
  if (key.size() >= 2 && key.front() == '"' && key.back() == '"')
    key = key.substr(1, key.size() - 2);
  const bool printable = std::all_of(
      key.begin(), key.end(), [](char c) { return c > ' ' && c < 0x7f && c != '"' && c != '\\'; });
  if (key.empty() || key.size() > 255 || !printable)
    return error::fail(error::Kind::Invalid, "invalid Idempotency-Key");
  std::string request(r.method);
  request.append(" ").append(r.target).append("\n").append(r.body);
  return store::Store::Once{digest::sha256(key).hex(), digest::sha256(request).hex()};
}

std::string staleText(double seconds, const std::string& reason) {
  return "stale: not confirmed current for " + std::to_string(static_cast<long>(seconds)) + " s" +
         (reason.empty() ? "" : ": " + reason);
}

}  // namespace

void Server::handleReady(const http::Request&, http::Response& w) const {
  const double stale = freshness_.staleness();
  if (stale <= freshness_.readyWithin) {
    w.status = 200;
    w.set("Content-Type", "text/plain; charset=utf-8");
    w.body = "ready\n";
    return;
  }
  w.error(503, staleText(stale, freshness_.reason()));
}

bool Server::refusedAsStale(http::Response& w) const {
  if (freshness_.maxStaleness <= 0) return false;
  const double stale = freshness_.staleness();
  if (stale <= freshness_.maxStaleness) return false;
  w.error(503, staleText(stale, freshness_.reason()));
  w.set("Retry-After", "1");
  return true;
}

void Server::answerChange(const http::Request& r, http::Response& w, store::Change change,
                          WriteRoute route) const {
  auto once = onceOf(r);
  if (!once) return answerError(w, once.error(), route);
  http::Deferred answer = w.defer();
  const sign::Signer* const s = signer();
  const bool shared = store_.shared();
  store_.submit(
      std::move(change),
      [s, answer, &r, route, shared](store::Result result) {
        answer.complete([s, &r, route, shared, result = std::move(result)](http::Response& late) {
          if (!result) return answerError(late, result.error(), route, shared);
          writeJSON(r, late, 200, R"({"status":"ok"})", s);
        });
      },
      std::move(*once));
}

}  // namespace api
