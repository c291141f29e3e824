// The JSON form of the records: writing (compact for answers, indented for the file) and
// reading (strict for request bodies, lenient for the manifest file). Each record's members
// are one field table (json/fields.h), which drives both.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "json/decode.h"
#include "json/fields.h"
#include "json/writer.h"
#include "store/records.h"

namespace store {

void write(json::Writer& w, const Asset& a);
void write(json::Writer& w, const Release& r);
void write(json::Writer& w, const ProductManifest& p);
void write(json::Writer& w, const MultiManifest& m);
void write(json::Writer& w, const PublishRequest& p);

// The keys of the trees: a product's releases, a manifest's products.
inline constexpr std::string_view kReleasesKey = "releases";
inline constexpr std::string_view kProductsKey = "products";

// The keys of a publish and of the look-up answer: the slot's six texts (also the look-ups'
// query parameters), in table order, then the release.
inline constexpr std::array<std::string_view, 6> kSlotKeys{"product", "branch", "channel",
                                                           "arch",    "bit",    "os"};
inline constexpr std::string_view kReleaseKey = "release";

// The members of a product before its tree and of a manifest before its products, for the
// records and for any type with the same members (the snapshot's nodes).
template <class P>
inline constexpr std::array productHead{
    json::field<&P::Product>("product"),
    json::field<&P::DefaultBranch>("default_branch", json::Omit::WhenEmpty),
    json::field<&P::DefaultChannel>("default_channel", json::Omit::WhenEmpty)};
template <class M>
inline constexpr std::array manifestHead{
    json::field<&M::Vendor>("vendor"), json::field<&M::UpdatedAt>("updated_at"),
    json::field<&M::DefaultProduct>("default_product", json::Omit::WhenEmpty)};

// The members of an open product object up to the key of its tree, and of an open manifest
// object up to the key of its products: what comes before the trees.
template <class P>
void writeProductHead(json::Writer& w, const P& p) {
  json::writeFields(w, p, productHead<P>);
  w.key(kReleasesKey);
}
template <class M>
void writeManifestHead(json::Writer& w, const M& m) {
  json::writeFields(w, m, manifestHead<M>);
  w.key(kProductsKey);
}

// One branch's value in a releases tree (null when absent).
void writeChannels(json::Writer& w, const std::optional<ChannelLevel>& channels);
// Reads one branch's value, by the file's rules.
bool readChannels(json::Decoder& d, json::Value v, std::optional<ChannelLevel>& out,
                  std::string_view where);
// The answer of the latest-release look-ups: the slot's six texts and its release, with the
// members of a PublishRequest.
void writeLatest(json::Writer& w, std::string_view product, std::string_view branch,
                 std::string_view channel, std::string_view arch, std::string_view bit,
                 std::string_view os, const Release& release);
// The same answer with the release given as its indented text (a branch kept as text).
void writeLatest(json::Writer& w, std::string_view product, std::string_view branch,
                 std::string_view channel, std::string_view arch, std::string_view bit,
                 std::string_view os, std::string_view releaseText);

// The record as JSON text.
template <class T>
std::string toJSON(const T& record, bool indent) {
  std::string out;
  json::Writer w(out, indent);
  write(w, record);
  return out;
}

// Decoders: fill the record from v by the reading rules (exact key, else case-blind; null
// leaves a field; unknown keys refused when d is strict, skipped otherwise). They return
// false on the first error, which d keeps.
bool read(json::Decoder& d, json::Value v, Asset& out, std::string_view where);
bool read(json::Decoder& d, json::Value v, Release& out, std::string_view where);
bool read(json::Decoder& d, json::Value v, ProductManifest& out, std::string_view where);
bool read(json::Decoder& d, json::Value v, MultiManifest& out, std::string_view where);
bool read(json::Decoder& d, json::Value v, PublishRequest& out, std::string_view where);
bool read(json::Decoder& d, json::Value v, ChannelLayout& out, std::string_view where);
bool read(json::Decoder& d, json::Value v, OldestLayout& out, std::string_view where);

// Whether key selects a member of a Release.
bool isReleaseKey(std::string_view key);

// Parses text and decodes its first JSON value into out; the error is of kind Invalid.
template <class T>
[[nodiscard]] error::Result<> fromJSON(std::string_view text, T& out, bool strict) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  json::Decoder d(strict);
  if (!read(d, doc->root(), out, "")) return d.result();
  return {};
}

}  // namespace store
