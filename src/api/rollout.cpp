// The rollout routes: GET /v1/rollouts lists the slots' rollouts, POST /v1/rollout acts on one.
#include "api/json_body.h"
#include "api/rollout_body.h"
#include "api/server.h"
#include "json/utf8.h"
#include "json/writer.h"

namespace api {

// One snapshot and one instant serve the whole list, so its rollouts all show the same state at
// the same time. A product that matches no slot gives 200 with an empty array, not an error.
void Server::handleRollouts(const http::Request& r, http::Response& w) const {
  std::string product = r.query("product");
  json::utf8::repair(product, 0);
  const auto snap = store_.snapshot();
  const json::Instant now = json::Instant::nowUTC();
  w.body.clear();
  json::Writer out(w.body, false);
  out.beginObject();
  out.key("rollouts");
  out.beginArray();
  // The map pointer may be null, and the array then stays empty.
  if (snap->rollouts)
    for (const auto& [slot, node] : *snap->rollouts)
      if (product.empty() || slot[0] == product)
        store::writeRollout(out, slot, node->rollout, now, false);
  out.endArray();
  out.endObject();
  sendJSON(r, w, 200, signer());
}

void Server::handleRollout(const http::Request& r, http::Response& w) const {
  const auto pass = checkBearer(r, w);
  if (!pass) return;
  store::SetRollout change;
  if (auto body = parseJSON(
          r, [&](json::Decoder& d, json::Value v) { return readRolloutAction(d, v, change); });
      !body)
    return answerError(w, body.error(), WriteRoute::Rollout);
  change.actor = pass->actor();
  // The check may replace change.product with the resolved default product, so it has to run
  // before change is moved into answerChange. It demands the same Publish scope as a publish.
  if (!resolvePublishScope(r, w, *pass, change.product, change.channel)) return;
  answerChange(r, w, std::move(change), WriteRoute::Rollout);
}

}  // namespace api
