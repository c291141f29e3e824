/*
 * Sends JSON requests to whichever etcd endpoint answers, and reads a whole prefix through them.
 * The current client is kept between calls, so a request starts where the last one succeeded. The
 * load fetches page after page, fitting the page size to the answers seen, and holds every page to
 * the first answer's revision.
 */
#include "store/etcd/endpoints.h"

#include <algorithm>

#include "store/etcd/gateway.h"

namespace etcd {

client::Request post(const client::Url& url, std::string_view path, std::string body) {
  client::Request r;
  r.method = "POST";
  r.target = url.target(path);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

std::expected<std::string, Endpoints::Failure> Endpoints::send(std::string_view path,
                                                               const std::string& body,
                                                               bool repeatable) {
  Failure failed;
  for (size_t tried = 0; tried < clients_.size(); ++tried) {
    auto& c = current();
    auto request = post(c.server(), path, body);
    request.resendable = repeatable;
    auto answer = c.send(request);
    if (answer) return std::move(answer->body);
    failed.why = c.server().authority() + ": " + answer.error().message;
    failed.tooLong = client::answerTooLong(answer.error());
    if (failed.tooLong) return std::unexpected(failed);  // another member answers the same
    moveOn();
    if (answer.error().kind == client::Failure::Connect) continue;
    // Once set, this survives later rounds: a connection refused by the next endpoint says nothing
    // about what this one did with the request.
    failed.unknown = true;
    if (!repeatable) break;
  }
  return std::unexpected(failed);
}

std::expected<Loaded, std::string> loadAll(Endpoints& endpoints, const Layout& layout) {
  RangeRequest r;
  r.key = layout.prefix();
  r.rangeEnd = rangeEnd(layout.prefix());
  r.limit = kFirstPageKeys;
  Loaded out;
  const uint64_t pageBytes = endpoints.bodyLimit() / 4;
  uint64_t bytes = 0, keys = 0;  // of the answers read
  // Each key's mod revision, put in mods once every page is read: mods outlives the values,
  // and its nodes made between them would leave a gap of each freed value unusable.
  std::vector<std::pair<const std::string*, int64_t>> revisions;
  for (;;) {
    auto body = endpoints.send(kRangePath, rangeRequestJson(r), true);
    // r.key has not moved, so the same page is asked for again with half the keys. A single key
    // that is still too long ends the load with an error.
    if (!body && body.error().tooLong && r.limit > 1) {
      ++out.refused;
      r.limit /= 2;  // fewer keys until an answer fits
      continue;
    }
    if (!body) return std::unexpected(body.error().why);
    auto answer = parseRangeResponse(*body);
    if (!answer) return std::unexpected(answer.error().message);
    ++out.pages;
    bytes += body->size();
    keys += answer->kvs.size();
    // With a 64 MiB limit, 16 keys in 1,000,000 bytes give 16777216 / 62501 = 268 keys for the
    // next page. The lower bound of 1 matters because etcd takes a limit of 0 as no limit.
    if (keys > 0)
      r.limit =
          std::clamp<int64_t>(static_cast<int64_t>(pageBytes / (bytes / keys + 1)), 1, kPageKeys);
    if (r.revision == 0) r.revision = out.revision = answer->header.revision;
    for (auto& kv : answer->kvs) {
      if (kv.key == layout.manifestKey()) out.manifestMod = kv.modRevision;
      auto [it, added] = out.keys.insert_or_assign(std::move(kv.key), std::move(kv.value));
      // The pointer is read only after the last page, so the map must keep its keys in place while
      // it grows.
      revisions.emplace_back(&it->first, kv.modRevision);
    }
    if (!answer->more || answer->kvs.empty()) {
      for (const auto& [key, revision] : revisions) out.mods.insert_or_assign(*key, revision);
      return out;
    }
    // The key with a zero byte appended is the smallest one after it, so the next page neither
    // repeats nor skips a key.
    r.key = out.keys.rbegin()->first + '\0';
  }
}

}  // namespace etcd
