// POST /v1/publish: a release into its slot.
#include "api/json_body.h"
#include "api/server.h"
#include "json/utf8.h"
#include "store/records_json.h"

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
  if (!checkSlotScope(*pass, w, req.Product, req.Channel)) return;
  answerChange(r, w, std::move(change), WriteRoute::Publish);
}

}  // namespace api
