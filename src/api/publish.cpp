// POST /v1/publish: a release into its slot.
#include "api/json_body.h"
#include "api/server.h"
#include "json/utf8.h"
#include "store/records_json.h"
#include "store/text.h"

namespace api {

void Server::handlePublish(const http::Request& r, http::Response& w) const {
  const auto pass = checkBearer(r, w);
  if (!pass) return;
  store::Publish change;
  store::PublishRequest& req = change.request;
  if (auto body =
          parseJSON(r, [&](json::Decoder& d, json::Value v) { return store::read(d, v, req, ""); });
      !body)
    return answerError(w, body.error(), WriteRoute::Publish);
  if (req.Product.empty()) {
    // The query's text is held to the body's rule: invalid UTF-8 becomes U+FFFD.
    req.Product = r.query("product");
    json::utf8::repair(req.Product, 0);
  }
  change.actor = pass->actor();
  if (pass->token && guard_.scoped()) {
    // The product is resolved here, as the store would, and handed on resolved, so that the
    // change lands where its scope was checked even if the default product changes meanwhile.
    std::string product(store::trimSpace(req.Product));
    if (product.empty()) product = store_.snapshot()->DefaultProduct;
    if (product.empty()) return w.error(400, "product required (none configured as default)");
    if (!checkScope(*pass, w, auth::Action::Publish, product, req.Channel)) return;
    req.Product = std::move(product);
  }
  answerChange(r, w, std::move(change), WriteRoute::Publish);
}

}  // namespace api
