// The catalogue: accepted values, branches, channels, products, and product creation.
#include <charconv>

#include "api/json_answer.h"
#include "api/json_body.h"
#include "api/server.h"
#include "json/fields.h"
#include "json/writer.h"
#include "store/snapshot.h"
#include "store/values.h"

namespace api {
namespace {

template <size_t N>
void writeList(json::Writer& w, const std::array<std::string_view, N>& set) {
  w.beginArray();
  for (auto v : set) w.string(v);
  w.endArray();
}

void writeNames(json::Writer& w, const std::optional<std::vector<std::string>>& names) {
  if (!names) return w.null();
  w.beginArray();
  for (const auto& n : *names) w.string(n);
  w.endArray();
}

struct ProductRequest {
  std::string Product, DefaultBranch, DefaultChannel;
};

constexpr std::array kProductRequestFields{
    json::field<&ProductRequest::Product>("product"),
    json::field<&ProductRequest::DefaultBranch>("default_branch"),
    json::field<&ProductRequest::DefaultChannel>("default_channel")};

// The snapshot's answer under what, for the product entry p (null for none): the entries
// are the snapshot's own, so their addresses tell them apart while it lives.
std::string keyFor(std::string_view what, const store::ProductNode* p) {
  std::string key(what);
  key.push_back(':');
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, reinterpret_cast<uintptr_t>(p), 16).ptr;
  key.append(digits, end);
  return key;
}

}  // namespace

void Server::handleValues(const http::Request& r, http::Response& w) const {
  const auto snap = store_.snapshot();
  const store::ProductNode* p = snap->product(r.query("product"));
  auto answer = snap->readerSlot.get<CachedAnswer>(keyFor("values", p), [&] {
    return cachedAnswerOf([&](json::Writer& out) {
      out.beginObject();
      out.key("arch");
      writeList(out, store::validArch);
      out.key("bit");
      writeList(out, store::validBits);
      out.key("channels");
      writeList(out, store::validChannels);
      out.key("defaults");
      out.beginObject();
      out.key("branch");
      out.string(p ? std::string_view(p->DefaultBranch) : "");
      out.key("channel");
      out.string(p ? std::string_view(p->DefaultChannel) : "stable");
      out.endObject();
      out.key("meta");
      out.beginObject();
      out.key("vendor");
      out.string(snap->Vendor);
      out.endObject();
      out.key("os");
      writeList(out, store::validOS);
      out.key("product");
      out.string(p ? p->Product : snap->DefaultProduct);
      out.endObject();
    });
  });
  sendCached(r, w, std::move(answer));
}

void Server::handleBranches(const http::Request& r, http::Response& w) const {
  const auto snap = store_.snapshot();
  const std::string product = r.query("product");
  const store::ProductNode* p =
      snap->entry(product.empty() ? std::string_view(snap->DefaultProduct) : product);
  auto answer = snap->readerSlot.get<CachedAnswer>(keyFor("branches", p), [&] {
    return cachedAnswerOf([&](json::Writer& out) {
      out.beginObject();
      out.key("branches");
      writeNames(out, snap->branches(product));
      out.endObject();
    });
  });
  sendCached(r, w, std::move(answer));
}

void Server::handleChannels(const http::Request& r, http::Response& w) const {
  const auto snap = store_.snapshot();
  auto answer = snap->readerSlot.get<CachedAnswer>("channels", [&] {
    const store::ProductNode* p = snap->product("");
    return cachedAnswerOf([&](json::Writer& out) {
      out.beginObject();
      out.key("channels");
      writeList(out, store::validChannels);
      out.key("default");
      out.string(p ? std::string_view(p->DefaultChannel) : "stable");
      out.endObject();
    });
  });
  sendCached(r, w, std::move(answer));
}

void Server::handleProducts(const http::Request& r, http::Response& w) const {
  if (r.method == "GET") {
    const auto snap = store_.snapshot();
    auto answer = snap->readerSlot.get<CachedAnswer>("products", [&] {
      return cachedAnswerOf([&](json::Writer& out) {
        out.beginObject();
        out.key("default");
        out.string(snap->DefaultProduct);
        out.key("products");
        writeNames(out, snap->productNames());
        out.endObject();
      });
    });
    return sendCached(r, w, std::move(answer));
  }
  if (!checkBearer(r, w)) return;
  ProductRequest req;
  if (auto body = parseJSON(r,
                            [&](json::Decoder& d, json::Value v) {
                              return json::readRecord(d, v, req, "", kProductRequestFields);
                            });
      !body)
    return answerError(w, body.error(), WriteRoute::Products);
  answerChange(r, w,
               store::UpsertProduct{std::move(req.Product), std::move(req.DefaultBranch),
                                    std::move(req.DefaultChannel)},
               WriteRoute::Products);
}

}  // namespace api
