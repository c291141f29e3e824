// POST /v1/config: a product's defaults (with ?product=), or the vendor and default product.
#include "api/json_body.h"
#include "api/server.h"
#include "json/fields.h"

namespace api {
namespace {

struct ProductConfigRequest {
  std::string DefaultBranch, DefaultChannel;
};

struct GlobalConfigRequest {
  std::string Vendor, DefaultProduct;
};

// Their members, by the key rules of the records.
constexpr std::array kProductConfigFields{
    json::field<&ProductConfigRequest::DefaultBranch>("default_branch"),
    json::field<&ProductConfigRequest::DefaultChannel>("default_channel")};
constexpr std::array kGlobalConfigFields{
    json::field<&GlobalConfigRequest::Vendor>("Vendor"),
    json::field<&GlobalConfigRequest::DefaultProduct>("DefaultProduct")};

}  // namespace

void Server::handleConfig(const http::Request& r, http::Response& w) const {
  if (!checkBearer(r, w)) return;
  std::string name = r.query("product");
  if (!name.empty()) {
    ProductConfigRequest req;
    if (auto body = parseJSON(r,
                              [&](json::Decoder& d, json::Value v) {
                                return json::readRecord(d, v, req, "", kProductConfigFields);
                              });
        !body)
      return answerError(w, body.error(), WriteRoute::Config);
    return answerChange(r, w,
                        store::ConfigureProduct{std::move(name), std::move(req.DefaultBranch),
                                                std::move(req.DefaultChannel)},
                        WriteRoute::Config);
  }
  GlobalConfigRequest req;
  if (auto body = parseJSON(r,
                            [&](json::Decoder& d, json::Value v) {
                              return json::readRecord(d, v, req, "", kGlobalConfigFields);
                            });
      !body)
    return answerError(w, body.error(), WriteRoute::Config);
  answerChange(r, w, store::ConfigureManifest{std::move(req.Vendor), std::move(req.DefaultProduct)},
               WriteRoute::Config);
}

}  // namespace api
