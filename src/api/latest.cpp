// The latest-release look-ups: by query and by path.
#include <algorithm>
#include <array>
#include <span>

#include "api/json_answer.h"
#include "api/server.h"
#include "json/writer.h"
#include "store/records_json.h"

namespace api {
namespace {

// The look-up answer of a release in its slot (its record, else its text in a branch kept as
// text), made once and kept in memo (the branch's reader slot, or the rollout's for its
// candidate). The answer is the six texts and the release.
void sendLatest(const http::Request& r, http::Response& w, const sign::Signer* signer,
                const store::Memo& memo, int64_t revision, const store::Release* record,
                std::string_view text, std::string_view product, std::string_view branch,
                std::string_view channel, std::string_view arch, std::string_view bit,
                std::string_view os) {
  thread_local std::string key;
  key.clear();
  for (std::string_view part : {product, channel, arch, bit, os}) {
    key.append(part);
    key.push_back('\0');
  }
  auto answer = memo.get<CachedAnswer>(key, [&] {
    // A signed look-up covers the branch's revision, when the storage keeps one.
    return cachedAnswerOf(
        signer,
        [&](json::Writer& out) {
          if (record)
            store::writeLatest(out, product, branch, channel, arch, bit, os, *record);
          else
            store::writeLatest(out, product, branch, channel, arch, bit, os, text);
        },
        revision > 0 ? std::optional(revision) : std::nullopt);
  });
  sendCached(r, w, std::move(answer), signer);
}

void sendLatest(const http::Request& r, http::Response& w, const sign::Signer* signer,
                const store::Snapshot::Slot& slot, std::string_view product,
                std::string_view branch, std::string_view channel, std::string_view arch,
                std::string_view bit, std::string_view os) {
  sendLatest(r, w, signer, slot.branch->readerSlot, slot.branch->revision, slot.record, slot.text,
             product, branch, channel, arch, bit, os);
}

// Whether the raw query names key (with or without a value).
bool namesKey(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (part.substr(0, part.find('=')) == key) return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

constexpr std::string_view kClientKey = "client", kInteractiveKey = "interactive";
constexpr std::array<std::string_view, 2> kRolloutKeys{kClientKey, kInteractiveKey};
// The query form's parameters with rollouts on, read in one pass: the slot's, then the
// rollout's.
constexpr std::array<std::string_view, 8> kSlotAndRolloutKeys{
    store::kSlotKeys[0], store::kSlotKeys[1], store::kSlotKeys[2], store::kSlotKeys[3],
    store::kSlotKeys[4], store::kSlotKeys[5], kClientKey,          kInteractiveKey};

}  // namespace

// The product's defaults and the release come from one snapshot: the answer is the one that
// resolving and then looking up gives when no change falls in between.
void Server::handleLatest(const http::Request& r, http::Response& w) const {
  thread_local std::string params[8];
  const std::span<std::string> values(params, 6);
  if (rollouts_)
    r.query(kSlotAndRolloutKeys, params);
  else
    r.query(store::kSlotKeys, values);
  std::string &product = params[0], &branch = params[1], &channel = params[2], &arch = params[3],
              &bit = params[4], &os = params[5];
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
  if (rollouts_ &&
      answeredByRollout(r, w, *snap, slot, {product, branch, channel, arch, bit, os}, &params[6]))
    return;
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
  if (rollouts_ &&
      answeredByRollout(r, w, *snap, slot,
                        {pieces[0], pieces[1], pieces[2], pieces[3], pieces[4], pieces[5]}))
    return;
  if (!slot) return w.error(404, "not found");
  sendLatest(r, w, signer(), slot, pieces[0], pieces[1], pieces[2], pieces[3], pieces[4],
             pieces[5]);
}

bool Server::answeredByRollout(const http::Request& r, http::Response& w,
                               const store::Snapshot& snap, const store::Snapshot::Slot& slot,
                               const store::SlotView& shown, const std::string* read) const {
  thread_local std::string parsed[2];
  const std::string* values = read;
  if (values == nullptr) {
    r.query(kRolloutKeys, parsed);
    values = parsed;
  }
  const std::string& client = values[0];
  const bool hasClient = !client.empty() || namesKey(r.rawQuery, kClientKey);
  if (hasClient) {
    const bool printable =
        std::all_of(client.begin(), client.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    if (client.empty() || client.size() > 128 || !printable) {
      w.error(400, "invalid client: want 1 to 128 printable ASCII characters");
      return true;
    }
  }
  store::SlotView key = shown;
  if (key[0].empty()) key[0] = snap.DefaultProduct;
  const store::RolloutNode* node = snap.rollout(key);
  if (node == nullptr) return false;
  const store::Rollout& rollout = node->rollout;
  bool candidate = false;
  if (!rollout.Halted) {
    if (values[1] == "1")
      candidate = true;
    else if (hasClient) {
      // The clock is read only where steps make the percentage depend on it.
      const int64_t percent = rollout.Plan.Steps.empty()
                                  ? rollout.Plan.Percent
                                  : rollout.percentAt(json::Instant::nowUTC());
      candidate =
          percent > 0 && static_cast<int64_t>(store::bucketOf(client, rollout.Id)) < percent;
    }
  }
  if (!candidate) {
    w.variant = "release";
    return false;
  }
  w.variant = "candidate";
  const int64_t revision = slot.branch != nullptr ? slot.branch->revision : snap.revision;
  sendLatest(r, w, signer(), node->readerSlot, revision, &rollout.Candidate, {}, shown[0], shown[1],
             shown[2], shown[3], shown[4], shown[5]);
  return true;
}

}  // namespace api
