// The latest-release look-ups: by query and by path.
#include "api/json_answer.h"
#include "api/server.h"
#include "json/writer.h"
#include "store/records_json.h"

namespace api {
namespace {

// The look-up answer for a slot that holds a release, made once per branch and kept with it.
// The answer is the six texts and the release; the branch is implied by the node.
void sendLatest(const http::Request& r, http::Response& w, const sign::Signer* signer,
                const store::Snapshot::Slot& slot, std::string_view product,
                std::string_view branch, std::string_view channel, std::string_view arch,
                std::string_view bit, std::string_view os) {
  thread_local std::string key;
  key.clear();
  for (std::string_view part : {product, channel, arch, bit, os}) {
    key.append(part);
    key.push_back('\0');
  }
  auto answer = slot.branch->readerSlot.get<CachedAnswer>(key, [&] {
    // A signed look-up covers the branch's revision, when the storage keeps one.
    const int64_t revision = slot.branch->revision;
    return cachedAnswerOf(
        signer,
        [&](json::Writer& out) {
          if (slot.record)
            store::writeLatest(out, product, branch, channel, arch, bit, os, *slot.record);
          else
            store::writeLatest(out, product, branch, channel, arch, bit, os, slot.text);
        },
        revision > 0 ? std::optional(revision) : std::nullopt);
  });
  sendCached(r, w, std::move(answer), signer);
}

}  // namespace

// The product's defaults and the release come from one snapshot: the answer is the one that
// resolving and then looking up gives when no change falls in between.
void Server::handleLatest(const http::Request& r, http::Response& w) const {
  thread_local std::string values[6];
  r.query(store::kSlotKeys, values);
  auto& [product, branch, channel, arch, bit, os] = values;
  const auto snap = store_.snapshot();
  if (const store::ProductNode* p = snap->product(product)) {
    if (branch.empty()) branch = p->DefaultBranch;
    if (channel.empty()) channel = p->DefaultChannel;
    product = p->Product;
  }
  for (const std::string& v : values)
    if (v.empty())
      return w.error(400,
                     "missing query params: product, branch, channel, arch, bit, os (or "
                     "configure defaults)");
  const auto slot = snap->latest(product, branch, channel, arch, bit, os);
  if (!slot) return w.error(404, "not found");
  sendLatest(r, w, signer(), slot, product, branch, channel, arch, bit, os);
}

void Server::handleLatestPath(const http::Request& r, http::Response& w) const {
  std::string decoded;
  std::string_view rest = r.decodedPath(decoded);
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
  const auto snap = store_.snapshot();
  const auto slot = snap->latest(pieces[0], pieces[1], pieces[2], pieces[3], pieces[4], pieces[5]);
  if (!slot) return w.error(404, "not found");
  sendLatest(r, w, signer(), slot, pieces[0], pieces[1], pieces[2], pieces[3], pieces[4],
             pieces[5]);
}

}  // namespace api
