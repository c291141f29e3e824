// The endpoint handlers, bound to the one store, the configured token and the signer (none:
// answers unsigned).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/errors.h"
#include "api/json_answer.h"
#include "auth/guard.h"
#include "http/message.h"
#include "http/router.h"
#include "store/store.h"

namespace api {

class Server {
 public:
  // Writes guarded by apiToken alone ("" for open writes); answers signed by signer, when
  // there is one.
  Server(store::Store& store, std::string_view apiToken,
         std::shared_ptr<const sign::Signer> signer = nullptr)
      : store_(store),
        owned_(std::make_unique<auth::Guard>(apiToken, "")),
        guard_(*owned_),
        signer_(std::move(signer)) {
    startSigning();
  }
  // Writes guarded by guard, which must outlive the server.
  Server(store::Store& store, auth::Guard& guard,
         std::shared_ptr<const sign::Signer> signer = nullptr)
      : store_(store), guard_(guard), signer_(std::move(signer)) {
    startSigning();
  }

  // The handlers see only the methods their route admits (routes() answers the others, and
  // every preflight, before them).
  void handleHealth(const http::Request& r, http::Response& w) const;
  void handleManifest(const http::Request& r, http::Response& w) const;
  void handleAdmin(const http::Request& r, http::Response& w) const;
  void handleLatest(const http::Request& r, http::Response& w) const;
  void handleLatestPath(const http::Request& r, http::Response& w) const;
  void handlePublish(const http::Request& r, http::Response& w) const;
  void handleValues(const http::Request& r, http::Response& w) const;
  void handleBranches(const http::Request& r, http::Response& w) const;
  void handleChannels(const http::Request& r, http::Response& w) const;
  void handleProducts(const http::Request& r, http::Response& w) const;
  void handleConfig(const http::Request& r, http::Response& w) const;
  void handleReady(const http::Request& r, http::Response& w) const;
  // With the history on.
  void handleHistory(const http::Request& r, http::Response& w) const;
  void handleRollback(const http::Request& r, http::Response& w) const;
  // With rollouts on: GET /v1/rollouts, POST /v1/rollout.
  void handleRollouts(const http::Request& r, http::Response& w) const;
  void handleRollout(const http::Request& r, http::Response& w) const;

  // Staged rollouts (ROLLOUTS=1): the publish's "rollout" member, the rollout routes, and
  // look-ups that follow a slot's rollout. Off, every answer is as without them. Set before
  // routes().
  void setRollouts(bool on) { rollouts_ = on; }
  bool rollouts() const { return rollouts_; }

  // With a storage shared with other instances: how current the state is known to be. Set
  // before routes(); without it there is no /readyz and look-ups never refuse.
  struct Freshness {
    std::function<double()> staleness;    // seconds since the state was confirmed current
    std::function<std::string()> reason;  // why the last check did not confirm it
    double readyWithin = 10;              // /readyz answers 200 within this, else 503
    double maxStaleness = 0;              // past this look-ups answer 503; 0: never
  };
  void setFreshness(Freshness f) { freshness_ = std::move(f); }
  // The page of rollouts and history: at /admin/rollouts with rollouts on, at /admin/history
  // when the store keeps a history.
  void handleChangesPage(const http::Request& r, http::Response& w) const;
  // GET /v1/keys with signing on: the public keys as a JWK Set, signed like every answer.
  void handleKeys(const http::Request& r, http::Response& w) const;

  // The pass of a write that may proceed; none when the 401 ("unauthorized", or "token <id>
  // expired") has been answered. Under scoped tokens it names the actor in w.
  std::optional<auth::Pass> checkBearer(const http::Request& r, http::Response& w) const;
  // True when pass may take action on product (and channel, where the route has one);
  // otherwise 403 "token <id> may not ..." has been answered.
  bool checkScope(const auth::Pass& pass, http::Response& w, auth::Action action,
                  std::string_view product, std::optional<std::string_view> channel) const;

  // For the routes of the publish action: a product left empty is taken from the query; with
  // a scoped token, it is resolved as the store resolves a publish's and checked with channel
  // against the token's scope. False when 400 or 403 has been answered.
  bool resolvePublishScope(const http::Request& r, http::Response& w, const auth::Pass& pass,
                           std::string& product, std::string_view channel) const;

  // Hands change to the store and defers the answer until its result: 200 {"status":"ok"}
  // through writeJSON, or the error as answerError gives it.
  void answerChange(const http::Request& r, http::Response& w, store::Change change,
                    WriteRoute route) const;

  // The route table, every handler bound to this server behind its route's method and CORS
  // handling.
  http::Router routes() const;

  // The signer of every JSON answer; nullptr when signing is off.
  const sign::Signer* signer() const { return signer_.get(); }

 private:
  // 503 for a look-up when the state may be superseded past maxStaleness; false otherwise.
  bool refusedAsStale(http::Response& w) const;

  // Makes the JWK Set answer, with signing on.
  void startSigning();
  // With rollouts on, the part of a look-up its slot's rollout decides: a bad client id is
  // answered 400, a client the rollout reaches gets the candidate; true when w is answered.
  // shown: the slot's texts as the answer names them (an empty product: the default one);
  // read: the client and interactive parameters when the caller has read them, else null.
  // Otherwise the look-up goes on as without a rollout (w.variant says "release" when there
  // was one).
  bool answeredByRollout(const http::Request& r, http::Response& w, const store::Snapshot& snap,
                         const store::Snapshot::Slot& slot, const store::SlotView& shown,
                         const std::string* read = nullptr) const;

  store::Store& store_;
  std::unique_ptr<auth::Guard> owned_;
  auth::Guard& guard_;
  const std::shared_ptr<const sign::Signer> signer_;
  std::shared_ptr<const CachedAnswer> keys_;  // the JWK Set, with signing on
  Freshness freshness_;
  bool rollouts_ = false;
};

}  // namespace api
