// Publishing and the latest-release look-ups.
#include <mutex>
#include <shared_mutex>

#include "api/answer.h"
#include "api/server.h"
#include "store/records_json.h"

namespace api {
namespace {

void answerLatest(const http::Request& r, http::Response& w, store::LatestResponse&& answer) {
  writeJSON(r, w, 200, store::toJSON(answer, false));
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
  if (auto err = parseJSON(r, [&](json::Decoder& d, json::Value v) {
        return store::read(d, v, req, "");
      }))
    return w.error(400, "invalid json: " + *err);
  if (req.Product.empty()) req.Product = r.query("product");
  if (auto res = st.setLatest(req); !res) return w.error(400, res.error().message);
  writeJSON(r, w, 200, R"({"status":"ok"})");
}

void Server::handleLatest(const http::Request& r, http::Response& w) const {
  if (cors(r, w)) return;
  if (r.method != "GET") return methodNotAllowed(w);
  store::LatestResponse answer;
  answer.Product = r.query("product");
  answer.Branch = r.query("branch");
  answer.Channel = r.query("channel");
  answer.Arch = r.query("arch");
  answer.Bit = r.query("bit");
  answer.OS = r.query("os");
  {
    std::shared_lock lock(st.mutex());
    if (const store::ProductManifest* p = st.getProductUnsafe(answer.Product)) {
      if (answer.Branch.empty()) answer.Branch = p->DefaultBranch;
      if (answer.Channel.empty()) answer.Channel = p->DefaultChannel;
      answer.Product = p->Product;
    }
  }
  if (answer.Product.empty() || answer.Branch.empty() || answer.Channel.empty() ||
      answer.Arch.empty() || answer.Bit.empty() || answer.OS.empty())
    return w.error(400,
                   "missing query params: product, branch, channel, arch, bit, os (or configure "
                   "defaults)");
  auto release = st.getLatest(answer.Product, answer.Branch, answer.Channel, answer.Arch,
                              answer.Bit, answer.OS);
  if (!release) return w.error(404, "not found");
  answer.Release = std::move(*release);
  answerLatest(r, w, std::move(answer));
}

void Server::handleLatestPath(const http::Request& r, http::Response& w) const {
  if (cors(r, w)) return;
  if (r.method != "GET") return methodNotAllowed(w);
  std::string path = r.decodedPath();
  std::string_view rest = path;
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
  auto release = st.getLatest(pieces[0], pieces[1], pieces[2], pieces[3], pieces[4], pieces[5]);
  if (!release) return w.error(404, "not found");
  store::LatestResponse answer{std::string(pieces[0]), std::string(pieces[1]),
                               std::string(pieces[2]), std::string(pieces[3]),
                               std::string(pieces[4]), std::string(pieces[5]),
                               std::move(*release)};
  answerLatest(r, w, std::move(answer));
}

}  // namespace api
