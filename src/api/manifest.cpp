// GET /v1/manifest: the whole manifest or one product's record; and the health check.
#include "api/json_answer.h"
#include "api/server.h"
#include "store/records_json.h"
#include "store/snapshot.h"

namespace api {
namespace {

// The compact JSON of a product record or of the whole manifest, as a cached answer.
template <class T>
std::shared_ptr<const CachedAnswer> answerOf(const T& record, const sign::Signer* signer) {
  return cachedAnswer(store::toJSON(record, false), signer);
}

}  // namespace

void Server::handleHealth(const http::Request&, http::Response& w) const { w.status = 204; }

// A product's record is kept with the record, which later snapshots share while it stays as
// it is; the whole manifest with the snapshot.
void Server::handleManifest(const http::Request& r, http::Response& w) const {
  const auto snap = store_.snapshot();
  const std::string product = r.query("product");
  if (const store::ProductNode* p = snap->product(product))
    return sendCached(
        r, w, p->readerSlot.get<CachedAnswer>("manifest", [&] { return answerOf(*p, signer()); }),
        signer());
  sendCached(
      r, w,
      snap->readerSlot.get<CachedAnswer>("manifest", [&] { return answerOf(*snap, signer()); }),
      signer());
}

}  // namespace api
