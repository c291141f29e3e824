// POST /v1/config: a product's defaults (with ?product=), or the vendor and default product.
#include "api/json_body.h"
#include "api/server.h"
#include "json/fields.h"
#include "json/utf8.h"
#include "store/records_json.h"

namespace api {
namespace {

struct ProductConfigRequest {
  std::string DefaultBranch, DefaultChannel;
};

struct GlobalConfigRequest {
  std::string Vendor, DefaultProduct;
};

// Their members, by the key rules of the records: a product's defaults are keyed as in the
// product record.
constexpr auto& kProductKeys = store::productHead<store::ProductManifest>;
constexpr std::array kProductConfigFields{
    json::field<&ProductConfigRequest::DefaultBranch>(kProductKeys[1].key),
    json::field<&ProductConfigRequest::DefaultChannel>(kProductKeys[2].key)};
constexpr std::array kGlobalConfigFields{
    json::field<&GlobalConfigRequest::Vendor>("Vendor"),
    json::field<&GlobalConfigRequest::DefaultProduct>("DefaultProduct")};

}  // namespace

void Server::handleConfig(const http::Request& r, http::Response& w) const {
  const auto pass = checkBearer(r, w);
  if (!pass) return;
  std::string name = r.query("product");
  json::utf8::repair(name, 0);  // the body's rule for text
  if (!name.empty()) {
    ProductConfigRequest req;
    if (auto body = parseJSON(r,
                              [&](json::Decoder& d, json::Value v) {
                                return json::readRecord(d, v, req, "", kProductConfigFields);
                              });
        !body)
      return answerError(w, body.error(), WriteRoute::Config);
    if (!checkScope(*pass, w, auth::Action::Config, name, std::nullopt)) return;
    return answerChange(
        r, w,
        store::ConfigureProduct{std::move(name), std::move(req.DefaultBranch),
                                std::move(req.DefaultChannel), std::string(pass->actor())},
        WriteRoute::Config);
  }
  GlobalConfigRequest req;
  if (auto body = parseJSON(r,
                            [&](json::Decoder& d, json::Value v) {
                              return json::readRecord(d, v, req, "", kGlobalConfigFields);
                            });
      !body)
    return answerError(w, body.error(), WriteRoute::Config);
  // The vendor and the default product concern every product.
  if (!checkScope(*pass, w, auth::Action::Config, "*", std::nullopt)) return;
  answerChange(r, w,
               store::ConfigureManifest{std::move(req.Vendor), std::move(req.DefaultProduct),
                                        std::string(pass->actor())},
               WriteRoute::Config);
}

}  // namespace api
