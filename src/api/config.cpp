// POST /v1/config: a product's defaults (with ?product=), or the vendor and default product.
#include <mutex>

#include "api/answer.h"
#include "api/server.h"
#include "store/text.h"
#include "store/values.h"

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
      case 0: return json::readText(d, val, out.DefaultBranch, "default_branch");
      case 1: return json::readText(d, val, out.DefaultChannel, "default_channel");
      default: return d.unknownField(key, val);
    }
  });
}

bool readGlobalConfig(json::Decoder& d, json::Value v, GlobalConfigRequest& out) {
  return json::readObject(d, v, "", [&](std::string_view key, json::Value val) {
    switch (json::matchField(key, {"Vendor", "DefaultProduct"})) {
      case 0: return json::readText(d, val, out.Vendor, "Vendor");
      case 1: return json::readText(d, val, out.DefaultProduct, "DefaultProduct");
      default: return d.unknownField(key, val);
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
  store::Result written;
  if (!name.empty()) {
    ProductConfigRequest req;
    if (auto err = parseJSON(r, [&](json::Decoder& d, json::Value v) {
          return readProductConfig(d, v, req);
        }))
      return w.error(400, "invalid json: " + *err);
    if (!req.DefaultChannel.empty() && !store::contains(store::validChannels, req.DefaultChannel))
      return w.error(400, "invalid default_channel");
    std::unique_lock lock(st.mutex());
    store::ProductManifest& p = st.ensureProduct(name);
    if (!req.DefaultBranch.empty()) p.DefaultBranch = req.DefaultBranch;
    if (!req.DefaultChannel.empty()) p.DefaultChannel = req.DefaultChannel;
    written = st.persistLocked();
  } else {
    GlobalConfigRequest req;
    if (auto err = parseJSON(r, [&](json::Decoder& d, json::Value v) {
          return readGlobalConfig(d, v, req);
        }))
      return w.error(400, "invalid json: " + *err);
    std::unique_lock lock(st.mutex());
    store::MultiManifest& m = st.manifestLocked();
    if (!store::isBlank(req.Vendor)) m.Vendor = req.Vendor;
    if (!store::isBlank(req.DefaultProduct) && m.Products) {
      auto it = m.Products->find(req.DefaultProduct);
      if (it != m.Products->end()) m.DefaultProduct = req.DefaultProduct;
    }
    written = st.persistLocked();
  }
  if (!written) return w.error(500, written.error().message);
  writeJSON(r, w, 200, R"({"status":"ok"})");
}

}  // namespace api
