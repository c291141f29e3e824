// The catalogue: accepted values, branches, channels, products, and product creation.
#include <mutex>
#include <shared_mutex>

#include "api/answer.h"
#include "api/server.h"
#include "json/writer.h"
#include "store/values.h"

namespace api {
namespace {

template <size_t N>
void writeList(json::Writer& w, const std::array<std::string_view, N>& set) {
  w.beginArray();
  for (auto v : set) w.string(v);
  w.endArray();
}

void writeNames(json::Writer& w, const std::optional<std::vector<std::string>>& names) {
  if (!names) return w.null();
  w.beginArray();
  for (const auto& n : *names) w.string(n);
  w.endArray();
}

struct ProductRequest {
  std::string Product, DefaultBranch, DefaultChannel;
};

bool readProductRequest(json::Decoder& d, json::Value v, ProductRequest& out) {
  return json::readObject(d, v, "", [&](std::string_view key, json::Value val) {
    switch (json::matchField(key, {"product", "default_branch", "default_channel"})) {
      case 0: return json::readText(d, val, out.Product, "product");
      case 1: return json::readText(d, val, out.DefaultBranch, "default_branch");
      case 2: return json::readText(d, val, out.DefaultChannel, "default_channel");
      default: return d.unknownField(key, val);
    }
  });
}

}  // namespace

void Server::handleValues(const http::Request& r, http::Response& w) const {
  if (cors(r, w)) return;
  if (r.method != "GET") return methodNotAllowed(w);
  std::string product = r.query("product");
  std::string vendor, branch, channel = "stable";
  {
    std::shared_lock lock(st.mutex());
    const auto& m = st.manifestLocked();
    vendor = m.Vendor;
    if (const store::ProductManifest* p = st.getProductUnsafe(product)) {
      product = p->Product;
      branch = p->DefaultBranch;
      channel = p->DefaultChannel;
    } else {
      product = m.DefaultProduct;
    }
  }
  std::string body;
  json::Writer w2(body, false);
  w2.beginObject();
  w2.key("arch");
  writeList(w2, store::validArch);
  w2.key("bit");
  writeList(w2, store::validBits);
  w2.key("channels");
  writeList(w2, store::validChannels);
  w2.key("defaults");
  w2.beginObject();
  w2.key("branch");
  w2.string(branch);
  w2.key("channel");
  w2.string(channel);
  w2.endObject();
  w2.key("meta");
  w2.beginObject();
  w2.key("vendor");
  w2.string(vendor);
  w2.endObject();
  w2.key("os");
  writeList(w2, store::validOS);
  w2.key("product");
  w2.string(product);
  w2.endObject();
  writeJSON(r, w, 200, std::move(body));
}

void Server::handleBranches(const http::Request& r, http::Response& w) const {
  if (cors(r, w)) return;
  if (r.method != "GET") return methodNotAllowed(w);
  auto names = st.branches(r.query("product"));
  std::string body;
  json::Writer w2(body, false);
  w2.beginObject();
  w2.key("branches");
  writeNames(w2, names);
  w2.endObject();
  writeJSON(r, w, 200, std::move(body));
}

void Server::handleChannels(const http::Request& r, http::Response& w) const {
  if (cors(r, w)) return;
  if (r.method != "GET") return methodNotAllowed(w);
  std::string channel = "stable";
  {
    std::shared_lock lock(st.mutex());
    if (const store::ProductManifest* p = st.getProductUnsafe("")) channel = p->DefaultChannel;
  }
  std::string body;
  json::Writer w2(body, false);
  w2.beginObject();
  w2.key("channels");
  writeList(w2, store::validChannels);
  w2.key("default");
  w2.string(channel);
  w2.endObject();
  writeJSON(r, w, 200, std::move(body));
}

void Server::handleProducts(const http::Request& r, http::Response& w) const {
  if (cors(r, w)) return;
  if (r.method == "GET") {
    auto list = st.listProducts();
    std::string body;
    json::Writer w2(body, false);
    w2.beginObject();
    w2.key("default");
    w2.string(list.defaultProduct);
    w2.key("products");
    writeNames(w2, list.names);
    w2.endObject();
    return writeJSON(r, w, 200, std::move(body));
  }
  if (r.method != "POST") return methodNotAllowed(w);
  if (!checkBearer(r, w)) return;
  ProductRequest req;
  if (auto err = parseJSON(r, [&](json::Decoder& d, json::Value v) {
        return readProductRequest(d, v, req);
      }))
    return w.error(400, "invalid json: " + *err);
  if (auto res = st.createOrUpdateProduct(req.Product, req.DefaultBranch, req.DefaultChannel);
      !res)
    return w.error(400, res.error().message);
  writeJSON(r, w, 200, R"({"status":"ok"})");
}

}  // namespace api
