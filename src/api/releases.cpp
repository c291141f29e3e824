// Publishing and the latest-release look-ups.
#include <mutex>
#include <shared_mutex>

#include "api/answer.h"
#include "api/server.h"
#include "json/writer.h"
#include "store/records_json.h"

namespace api {
namespace {

// Serialises the latestResponse into w.body while the caller still holds the read lock (the
// release is the store's own), and reuses the body's capacity.
void writeLatestBody(http::Response& w, std::string_view product, std::string_view branch,
                     std::string_view channel, std::string_view arch, std::string_view bit,
                     std::string_view os, const store::Release& release) {
  w.body.clear();
  json::Writer out(w.body, false);
  store::writeLatest(out, product, branch, channel, arch, bit, os, release);
}

}  // namespace

void Server::handlePublish(const http::Request& r, http::Response& w) const {
  if (r.method == "OPTIONS") {
    cors(r, w);
    return;
  }
  if (r.method != "POST") return methodNotAllowed(w);
  if (!checkBearer(r, w)) return;
  store::PublishRequest req;
  if (auto err =
          parseJSON(r, [&](json::Decoder& d, json::Value v) { return store::read(d, v, req, ""); }))
    return w.error(400, "invalid json: " + *err);
  if (req.Product.empty()) req.Product = r.query("product");
  if (auto res = st.setLatest(req); !res) return w.error(400, res.error().message);
  writeJSON(r, w, 200, R"({"status":"ok"})");
}

// The product's defaults and the release are read under one read lock: the answer is the one
// that resolving and then looking up under two locks gives when no change falls in between.
void Server::handleLatest(const http::Request& r, http::Response& w) const {
  if (cors(r, w)) return;
  if (r.method != "GET") return methodNotAllowed(w);
  static constexpr std::string_view kKeys[] = {"product", "branch", "channel", "arch", "bit", "os"};
  std::string values[6];
  r.query(kKeys, values);
  auto& [product, branch, channel, arch, bit, os] = values;
  {
    std::shared_lock lock(st.mutex());
    if (const store::ProductManifest* p = st.getProductUnsafe(product)) {
      if (branch.empty()) branch = p->DefaultBranch;
      if (channel.empty()) channel = p->DefaultChannel;
      product = p->Product;
    }
    bool missing = false;
    for (const std::string& v : values) missing = missing || v.empty();
    if (missing) {
      lock.unlock();
      return w.error(400,
                     "missing query params: product, branch, channel, arch, bit, os (or "
                     "configure defaults)");
    }
    const store::Release* release = st.getLatestUnsafe(product, branch, channel, arch, bit, os);
    if (!release) {
      lock.unlock();
      return w.error(404, "not found");
    }
    writeLatestBody(w, product, branch, channel, arch, bit, os, *release);
  }
  sendJSON(r, w, 200);
}

void Server::handleLatestPath(const http::Request& r, http::Response& w) const {
  if (cors(r, w)) return;
  if (r.method != "GET") return methodNotAllowed(w);
  // Most paths hold no escape and are split as they came.
  std::string decoded;
  std::string_view rest = r.path;
  if (rest.find('%') != std::string_view::npos) {
    decoded = r.decodedPath();
    rest = decoded;
  }
  constexpr std::string_view prefix = "/v1/latest/";
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  std::string_view pieces[6];
  size_t count = 0;
  for (;;) {
    size_t slash = rest.find('/');
    if (count < 6) pieces[count] = rest.substr(0, slash);
    count++;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (count != 6)
    return w.error(400, "expected /v1/latest/{product}/{branch}/{channel}/{arch}/{bit}/{os}");
  {
    std::shared_lock lock(st.mutex());
    const store::Release* release =
        st.getLatestUnsafe(pieces[0], pieces[1], pieces[2], pieces[3], pieces[4], pieces[5]);
    if (!release) {
      lock.unlock();
      return w.error(404, "not found");
    }
    writeLatestBody(w, pieces[0], pieces[1], pieces[2], pieces[3], pieces[4], pieces[5], *release);
  }
  sendJSON(r, w, 200);
}

}  // namespace api
