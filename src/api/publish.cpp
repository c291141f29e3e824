// POST /v1/publish: a release into its slot.
#include "api/json_body.h"
#include "api/rollout_body.h"
#include "api/server.h"
#include "json/utf8.h"
#include "store/records_json.h"
#include "store/text.h"

namespace api {

bool Server::resolvePublishScope(const http::Request& r, http::Response& w, const auth::Pass& pass,
                                 std::string& product, std::string_view channel) const {
  if (product.empty()) {
    // The query's text is held to the body's rule: invalid UTF-8 becomes U+FFFD.
    product = r.query("product");
    json::utf8::repair(product, 0);
  }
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

void Server::handlePublish(const http::Request& r, http::Response& w) const {
  const auto pass = checkBearer(r, w);
  if (!pass) return;
  store::Publish change;
  store::PublishRequest& req = change.request;
  std::optional<store::RolloutPlan> plan;
  if (auto body = parseJSON(r,
                            [&](json::Decoder& d, json::Value v) {
                              return rollouts_ ? readStagedPublish(d, v, req, plan)
                                               : store::read(d, v, req, "");
                            });
      !body)
    return answerError(w, body.error(), WriteRoute::Publish);
  change.actor = pass->actor();
  if (!resolvePublishScope(r, w, *pass, req.Product, req.Channel)) return;
  if (plan)
    return answerChange(r, w,
                        store::Stage{std::move(req), std::move(*plan), store::newRolloutId(),
                                     std::move(change.actor)},
                        WriteRoute::Publish);
  answerChange(r, w, std::move(change), WriteRoute::Publish);
}

}  // namespace api
