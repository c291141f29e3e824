// GET /v1/history and POST /v1/rollback: the change history, and an earlier release put back.
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <span>

#include "api/json_body.h"
#include "api/server.h"
#include "json/fields.h"
#include "json/utf8.h"
#include "store/change_history.h"
#include "store/records_json.h"

namespace api {
namespace {

constexpr size_t kDefaultLimit = 50;
// The error text in handleHistory spells this bound out, so the two must change together.
constexpr size_t kMaxLimit = 1000;

// The query: the slot's six texts, then these.
constexpr std::array<std::string_view, 9> kHistoryQuery{store::kSlotKeys[0],
                                                        store::kSlotKeys[1],
                                                        store::kSlotKeys[2],
                                                        store::kSlotKeys[3],
                                                        store::kSlotKeys[4],
                                                        store::kSlotKeys[5],
                                                        "action",
                                                        "limit",
                                                        "before"};

// A positive whole number of text, none when it is not one.
std::optional<int64_t> positive(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that is no digit, so the end check is what refuses
  // "12x". A number too large for int64_t sets ec, and "0" and "-3" fail the last test.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1)
    return std::nullopt;
  return n;
}

// A to of 0 stands for absent, so a body that sends 0 is treated like one that leaves it out.
struct RollbackRequest {
  std::string product, branch, channel, arch, bit, os;
  int64_t to = 0;
  bool previous = false;
};
constexpr std::array kRollbackFields{json::field<&RollbackRequest::product>(store::kSlotKeys[0]),
                                     json::field<&RollbackRequest::branch>(store::kSlotKeys[1]),
                                     json::field<&RollbackRequest::channel>(store::kSlotKeys[2]),
                                     json::field<&RollbackRequest::arch>(store::kSlotKeys[3]),
                                     json::field<&RollbackRequest::bit>(store::kSlotKeys[4]),
                                     json::field<&RollbackRequest::os>(store::kSlotKeys[5]),
                                     json::field<&RollbackRequest::to>("to"),
                                     json::field<&RollbackRequest::previous>("previous")};

}  // namespace

// Checks the whole query first, then the token, then gathers the matching entries of one snapshot,
// orders them newest first and writes one page with the seq to continue from. The numeric indexes
// into q follow the order of kHistoryQuery, so a key inserted there shifts them.
void Server::handleHistory(const http::Request& r, http::Response& w) const {
  std::array<std::string, kHistoryQuery.size()> q;
  r.query(kHistoryQuery, q);
  for (std::string& text : q) json::utf8::repair(text, 0);
  const std::string& product = q[0];
  const std::string& action = q[6];
  if (!action.empty() && !store::contains(store::kHistoryActions, action))
    return w.error(400, "invalid action");
  size_t limit = kDefaultLimit;
  if (!q[7].empty()) {
    auto n = positive(q[7]);
    // A limit of 1001 is refused rather than cut to 1000. The null test must stay first, since *n
    // is read only when a number was parsed.
    if (!n || *n > static_cast<int64_t>(kMaxLimit)) return w.error(400, "limit must be 1 to 1000");
    limit = static_cast<size_t>(*n);
  }
  // The largest int64_t serves as no bound: any smaller seq passes the seq < before test in
  // collect.
  int64_t before = std::numeric_limits<int64_t>::max();
  if (!q[8].empty()) {
    auto n = positive(q[8]);
    if (!n) return w.error(400, "before must be the seq of a history entry");
    before = *n;
  }
  // Open without tokens, like the other reads. Under scoped tokens, what the query leaves
  // open (every product, every channel) needs a token of all of it.
  const auto pass = checkBearer(r, w);
  if (!pass) return;
  if (pass->token && guard_.scoped() &&
      !checkScope(*pass, w, auth::Action::Read, product.empty() ? "*" : product,
                  q[2].empty() ? "*" : q[2]))
    return;

  const auto snap = store_.snapshot();
  // h refers into the snapshot, so snap has to stay alive until the entries are collected.
  const store::History& h = *snap->history;
  // A partial slot filters by the texts given; the product is the range searched.
  auto matches = [&](const store::HistoryEntry& e) {
    // The array leaves out the product, so slot[i] pairs with q[i + 1]: the branch is slot[0] and
    // q[1]. Its order must follow the slot keys.
    const std::array<const std::string*, 5> slot{&e.branch, &e.channel, &e.arch, &e.bit, &e.os};
    for (size_t i = 0; i < slot.size(); ++i)
      if (!q[i + 1].empty() && *slot[i] != q[i + 1]) return false;
    // Both filters must hold, and an empty action accepts every entry that passed the slot test.
    return action.empty() || e.action == action;
  };
  std::vector<store::EntryPtr> found;
  auto collect = [&](const std::vector<store::EntryPtr>& log) {
    // Order within one log does not settle the order across subjects; the sort below does that.
    for (auto e = log.rbegin(); e != log.rend(); ++e)
      if ((*e)->seq < before && matches(**e)) found.push_back(*e);
  };
  if (product.empty()) {
    for (const auto& [key, log] : h.subjects) collect(*log);
  } else {
    // The slot's leading texts given narrow the range to the subjects that start with them.
    size_t leading = 0;
    while (leading < 5 && !q[leading + 1].empty()) ++leading;
    const std::string prefix =
        store::slotsKeyPrefix(product, std::span<const std::string>(q).subspan(1, leading));
    // Subjects sharing a prefix lie next to each other in key order, so the walk starts at the
    // first possible key and ends at the first that lacks the prefix.
    for (auto it = h.subjects.lower_bound(prefix);
         it != h.subjects.end() && it->first.starts_with(prefix); ++it)
      collect(*it->second);
  }
  const size_t shown = std::min(limit, found.size());
  auto newer = [](const store::EntryPtr& a, const store::EntryPtr& b) { return a->seq > b->seq; };
  // Puts just the first shown entries in order. The rest stay unordered, which is enough because
  // only their number is used afterwards.
  std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(shown), found.end(),
                    newer);

  std::string body;
  json::Writer out(body, false);
  out.beginObject();
  out.key("entries");
  out.beginArray();
  for (size_t i = 0; i < shown; ++i) store::write(out, *found[i]);
  out.endArray();
  out.key("next_before");
  // With 120 matches and a limit of 50, next_before is the seq of the 50th entry. Sent back as
  // before, it continues with the 51st, because the bound is exclusive. With exactly 50 matches
  // nothing is left and the value is null.
  if (found.size() > shown)
    out.int64(found[shown - 1]->seq);
  else
    out.null();
  out.endObject();
  writeJSON(r, w, 200, body, signer());
}

// Turns the request into a store::Rollback for answerChange. The token is checked before the body
// is parsed, and the product and channel are checked against it before a change is built.
void Server::handleRollback(const http::Request& r, http::Response& w) const {
  const auto pass = checkBearer(r, w);
  if (!pass) return;
  RollbackRequest req;
  if (auto body = parseJSON(r,
                            [&](json::Decoder& d, json::Value v) {
                              return json::readRecord(d, v, req, "", kRollbackFields);
                            });
      !body)
    return answerError(w, body.error(), WriteRoute::Rollback);
  // The three tests leave exactly one choice: a positive to, or previous. A to of 7 with previous
  // stops here, neither of them stops at the second test, and a to of -3 alone passes both and
  // stops at the third.
  if (req.to != 0 && req.previous) return w.error(400, "give either to or previous, not both");
  if (req.to == 0 && !req.previous) return w.error(400, "to (a history seq) or previous required");
  if (req.to < 0) return w.error(400, "to must be the seq of a history entry");
  // Has to run before the change is built, which moves the product and channel out of req.
  if (!resolvePublishScope(r, w, *pass, req.product, req.channel)) return;
  // An empty optional asks for the previous release, while a set one carries the seq to go back
  // to.
  store::Rollback change{std::move(req.product),
                         std::move(req.branch),
                         std::move(req.channel),
                         std::move(req.arch),
                         std::move(req.bit),
                         std::move(req.os),
                         req.previous ? std::nullopt : std::optional<int64_t>(req.to),
                         std::string(pass->actor())};
  answerChange(r, w, std::move(change), WriteRoute::Rollback);
}

}  // namespace api
