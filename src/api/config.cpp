// POST /v1/config: a product's defaults (with ?product=), or the vendor and default product.
#include "api/answer.h"
#include "api/server.h"

namespace api {
namespace {

struct ProductConfigRequest {
  std::string DefaultBranch, DefaultChannel;
};

struct GlobalConfigRequest {
  std::string Vendor, DefaultProduct;
};

bool readProductConfig(json::Decoder& d, json::Value v, ProductConfigRequest& out) {
  return json::readObject(d, v, "", [&](std::string_view key, json::Value val) {
    switch (json::matchField(key, {"default_branch", "default_channel"})) {
      case 0:
        return json::readText(d, val, out.DefaultBranch, "default_branch");
      case 1:
        return json::readText(d, val, out.DefaultChannel, "default_channel");
      default:
        return d.unknownField(key, val);
    }
  });
}

bool readGlobalConfig(json::Decoder& d, json::Value v, GlobalConfigRequest& out) {
  return json::readObject(d, v, "", [&](std::string_view key, json::Value val) {
    switch (json::matchField(key, {"Vendor", "DefaultProduct"})) {
      case 0:
        return json::readText(d, val, out.Vendor, "Vendor");
      case 1:
        return json::readText(d, val, out.DefaultProduct, "DefaultProduct");
      default:
        return d.unknownField(key, val);
    }
  });
}

}  // namespace

void Server::handleConfig(const http::Request& r, http::Response& w) const {
  if (r.method == "OPTIONS") {
    cors(r, w);
    return;
  }
  if (r.method != "POST") return methodNotAllowed(w);
  if (!checkBearer(r, w)) return;
  std::string name = r.query("product");
  if (!name.empty()) {
    ProductConfigRequest req;
    if (auto err = parseJSON(
            r, [&](json::Decoder& d, json::Value v) { return readProductConfig(d, v, req); }))
      return w.error(400, "invalid json: " + *err);
    return answerChange(r, w,
                        store::ConfigureProduct{std::move(name), std::move(req.DefaultBranch),
                                                std::move(req.DefaultChannel)},
                        WriteRoute::Config);
  }
  GlobalConfigRequest req;
  if (auto err = parseJSON(
          r, [&](json::Decoder& d, json::Value v) { return readGlobalConfig(d, v, req); }))
    return w.error(400, "invalid json: " + *err);
  answerChange(r, w, store::ConfigureManifest{std::move(req.Vendor), std::move(req.DefaultProduct)},
               WriteRoute::Config);
}

}  // namespace api
