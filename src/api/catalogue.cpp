// The catalogue: accepted values, branches, channels, products, and product creation.
#include <charconv>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/json_answer.h"
#include "api/json_body.h"
#include "api/server.h"
#include "json/fields.h"
#include "json/writer.h"
#include "store/records_json.h"
#include "store/snapshot.h"
#include "store/values.h"

namespace api {
namespace {

// The lists of accepted texts, and the names of products or branches (null when there is no
// such product), written only. Types of their own, so that their codecs are this file's.
struct Texts {
  // A borrowed view: the array behind it must outlive the record. The handlers below pass the
  // store's own valid* lists and write the record out at once.
  std::span<const std::string_view> items;
};
struct Names {
  // An unset optional and an empty vector are different answers: the first is written as null, the
  // second as [].
  std::optional<std::vector<std::string>> items;
};

}  // namespace
}  // namespace api

// This specialisation has to be declared before anything that would instantiate the codec for
// Texts, such as the field tables below; that is why namespace api is closed here and reopened
// afterwards.
template <>
struct json::Codec<api::Texts> {
  static void write(Writer& w, const api::Texts& texts) {
    w.beginArray();
    for (auto t : texts.items) w.string(t);
    w.endArray();
  }
};

template <>
struct json::Codec<api::Names> {
  static void write(Writer& w, const api::Names& names) {
    if (!names.items) return w.null();
    w.beginArray();
    for (const auto& n : *names.items) w.string(n);
    w.endArray();
  }
};

namespace api {
namespace {

// The answers' members.
struct ValuesDefaults {
  std::string_view Branch, Channel;
};
constexpr std::array kValuesDefaultsFields{json::field<&ValuesDefaults::Branch>("branch"),
                                           json::field<&ValuesDefaults::Channel>("channel")};
struct ValuesMeta {
  std::string_view Vendor;
};
constexpr std::array kValuesMetaFields{json::field<&ValuesMeta::Vendor>("vendor")};

}  // namespace
}  // namespace api

// Stands ahead of kValuesFields for the same reason: that table has a field of this type, so the
// codec must be known by then.
template <>
struct json::Codec<api::ValuesDefaults> {
  static void write(Writer& w, const api::ValuesDefaults& d) {
    writeRecord(w, d, api::kValuesDefaultsFields);
  }
};

template <>
struct json::Codec<api::ValuesMeta> {
  static void write(Writer& w, const api::ValuesMeta& m) {
    writeRecord(w, m, api::kValuesMetaFields);
  }
};

namespace api {
namespace {

struct ValuesAnswer {
  Texts Arch, Bit, Channels;
  ValuesDefaults Defaults;
  ValuesMeta Meta;
  Texts OS;
  // A view, like the other texts here, so a ValuesAnswer is only good while the snapshot it was
  // filled from is held.
  std::string_view Product;
};
constexpr std::array kValuesFields{json::field<&ValuesAnswer::Arch>("arch"),
                                   json::field<&ValuesAnswer::Bit>("bit"),
                                   json::field<&ValuesAnswer::Channels>("channels"),
                                   json::field<&ValuesAnswer::Defaults>("defaults"),
                                   json::field<&ValuesAnswer::Meta>("meta"),
                                   json::field<&ValuesAnswer::OS>("os"),
                                   json::field<&ValuesAnswer::Product>("product")};

struct BranchesAnswer {
  Names Branches;
};
constexpr std::array kBranchesFields{json::field<&BranchesAnswer::Branches>("branches")};

struct ChannelsAnswer {
  Texts Channels;
  std::string_view Default;
};
constexpr std::array kChannelsFields{json::field<&ChannelsAnswer::Channels>("channels"),
                                     json::field<&ChannelsAnswer::Default>("default")};

struct ProductsAnswer {
  std::string_view Default;
  Names Products;
};
constexpr std::array kProductsFields{json::field<&ProductsAnswer::Default>("default"),
                                     json::field<&ProductsAnswer::Products>("products")};

// Owning strings, unlike the answers above: they are filled from the request body and later moved
// into the store change.
struct ProductRequest {
  std::string Product, DefaultBranch, DefaultChannel;
};

// A product's own members, as in the records.
constexpr auto kProductRequestFields = store::productHead<ProductRequest>;

// The cached answer that the record makes through table.
template <class R, size_t N>
std::shared_ptr<const CachedAnswer> answerOf(const sign::Signer* signer, const R& record,
                                             const std::array<json::Field<R>, N>& table) {
  return cachedAnswerOf(signer, [&](json::Writer& out) { json::writeRecord(out, record, table); });
}

// The snapshot's answer under what, for the product entry p (null for none): the entries
// are the snapshot's own, so their addresses tell them apart while it lives.
std::string keyFor(std::string_view what, const store::ProductNode* p) {
  // The key is what, a colon and the entry's address in hex: an entry at 0x7f10 gives
  // "values:7f10", and null gives "values:0".
  std::string key(what);
  key.push_back(':');
  // A 64-bit address takes at most 16 hex digits, so the conversion always fits and its error code
  // needs no check. to_chars adds no terminator, hence the append by range.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, reinterpret_cast<uintptr_t>(p), 16).ptr;
  key.append(digits, end);
  return key;
}

}  // namespace

void Server::handleValues(const http::Request& r, http::Response& w) const {
  // Held for the whole call, because p and the views in the answer point into it.
  const auto snap = store_.snapshot();
  const store::ProductNode* p = snap->product(r.query("product"));
  // Keying by entry rather than by the requested name is enough: when p is null the answer depends
  // on the snapshot alone, so all names without an entry share "values:0". Anything new taken from
  // the request would have to enter the key.
  auto answer = snap->readerSlot.get<CachedAnswer>(keyFor("values", p), [&] {
    // Without an entry the branch is empty, the channel "stable" and the product the snapshot's
    // default. The explicit string_view casts matter: choosing between a std::string and a literal
    // would make a temporary string that the view outlives.
    const ValuesAnswer values{.Arch = {store::validArch},
                              .Bit = {store::validBits},
                              .Channels = {store::validChannels},
                              .Defaults = {p ? std::string_view(p->DefaultBranch) : "",
                                           p ? std::string_view(p->DefaultChannel) : "stable"},
                              .Meta = {snap->Vendor},
                              .OS = {store::validOS},
                              .Product = p ? p->Product : snap->DefaultProduct};
    return answerOf(signer(), values, kValuesFields);
  });
  sendCached(r, w, std::move(answer), signer());
}

void Server::handleBranches(const http::Request& r, http::Response& w) const {
  const auto snap = store_.snapshot();
  const std::string product = r.query("product");
  // An empty query is resolved to the default product first, so it shares a cached answer with a
  // request naming that product. This relies on branches(), which gets the raw query, treating the
  // two alike.
  const store::ProductNode* p =
      snap->entry(product.empty() ? std::string_view(snap->DefaultProduct) : product);
  auto answer = snap->readerSlot.get<CachedAnswer>(keyFor("branches", p), [&] {
    return answerOf(signer(), BranchesAnswer{{snap->branches(product)}}, kBranchesFields);
  });
  sendCached(r, w, std::move(answer), signer());
}

void Server::handleChannels(const http::Request& r, http::Response& w) const {
  const auto snap = store_.snapshot();
  // No request parameter affects this answer, so one fixed key serves the snapshot. It has no
  // colon and so cannot collide with a key from keyFor.
  auto answer = snap->readerSlot.get<CachedAnswer>("channels", [&] {
    const store::ProductNode* p = snap->product("");
    return answerOf(
        signer(),
        ChannelsAnswer{{store::validChannels}, p ? std::string_view(p->DefaultChannel) : "stable"},
        kChannelsFields);
  });
  sendCached(r, w, std::move(answer), signer());
}

void Server::handleProducts(const http::Request& r, http::Response& w) const {
  // Reading needs no token; every other method goes on to the bearer check.
  if (r.method == "GET") {
    const auto snap = store_.snapshot();
    auto answer = snap->readerSlot.get<CachedAnswer>("products", [&] {
      return answerOf(signer(), ProductsAnswer{snap->DefaultProduct, {snap->productNames()}},
                      kProductsFields);
    });
    return sendCached(r, w, std::move(answer), signer());
  }
  // On failure checkBearer has already written the error into w, so a bare return is enough. It
  // runs before the body is parsed.
  const auto pass = checkBearer(r, w);
  if (!pass) return;
  ProductRequest req;
  // A malformed body and a record the decoder rejects both come back as Invalid, which is answered
  // with 400.
  if (auto body = parseJSON(r,
                            [&](json::Decoder& d, json::Value v) {
                              return json::readRecord(d, v, req, "", kProductRequestFields);
                            });
      !body)
    return answerError(w, body.error(), WriteRoute::Products);
  // The scope can only be checked once the body has named the product, and must be checked before
  // the next statement moves that name away. A catalogue change concerns no channel, hence
  // nullopt.
  if (!checkScope(*pass, w, auth::Action::Catalogue, req.Product, std::nullopt)) return;
  // WriteRoute::Products decides the status of a failed write: a storage error gives 400 here,
  // where the config route gives 500.
  answerChange(r, w,
               store::UpsertProduct{std::move(req.Product), std::move(req.DefaultBranch),
                                    std::move(req.DefaultChannel), std::string(pass->actor())},
               WriteRoute::Products);
}

}  // namespace api
