// POST /v1/publish: a release into its slot.
#include "api/json_body.h"
#include "api/server.h"
#include "store/records_json.h"

namespace api {

void Server::handlePublish(const http::Request& r, http::Response& w) const {
  if (!checkBearer(r, w)) return;
  store::Publish change;
  store::PublishRequest& req = change.request;
  if (auto body =
          parseJSON(r, [&](json::Decoder& d, json::Value v) { return store::read(d, v, req, ""); });
      !body)
    return answerError(w, body.error(), WriteRoute::Publish);
  if (req.Product.empty()) req.Product = r.query("product");
  answerChange(r, w, std::move(change), WriteRoute::Publish);
}

}  // namespace api
