#include <mutex>
#include <shared_mutex>

#include "api/answer.h"
#include "api/server.h"
#include "store/records_json.h"

namespace api {

void Server::handleHealth(const http::Request& r, http::Response& w) const {
  if (cors(r, w)) return;
  w.status = 204;
}

void Server::handleManifest(const http::Request& r, http::Response& w) const {
  if (cors(r, w)) return;
  if (r.method != "GET") return methodNotAllowed(w);
  std::string product = r.query("product");
  std::string body;
  {
    // The records are the store's own; serialise them before the lock is released.
    std::shared_lock lock(st.mutex());
    if (const store::ProductManifest* p = st.getProductUnsafe(product))
      body = store::toJSON(*p, false);
    else
      body = store::toJSON(st.manifestLocked(), false);
  }
  writeJSON(r, w, 200, std::move(body));
}

}  // namespace api
