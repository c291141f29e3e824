/*
 * Answers the health check and the manifest read; both stop at once when cors returns true. The
 * manifest is serialised into the response body under a shared lock and sent after it is released.
 */
#include <mutex>
#include <shared_mutex>

#include "api/answer.h"
#include "api/server.h"
#include "json/writer.h"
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
  {
    // The records are the store's own; serialise them before the lock is released.
    std::shared_lock lock(st.mutex());
    w.body.clear();
    json::Writer out(w.body, false);
    // An unknown or empty product finds no record and gets the whole manifest, not an error.
    if (const store::ProductManifest* p = st.getProductUnsafe(product))
      store::write(out, *p);
    else
      store::write(out, st.manifestLocked());
  }
  sendJSON(r, w, 200);
}

}  // namespace api
