// The JSON form of the records: writing (compact for answers, indented for the file) and
// reading (strict for request bodies, lenient for the manifest file).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/decode.h"
#include "json/writer.h"
#include "store/records.h"

namespace store {

void write(json::Writer& w, const Asset& a);
void write(json::Writer& w, const Release& r);
void write(json::Writer& w, const ProductManifest& p);
void write(json::Writer& w, const MultiManifest& m);
// The members of an open product object up to the key "releases", and of an open manifest
// object up to the key "products": what comes before the trees.
void writeProductHead(json::Writer& w, std::string_view product, std::string_view defaultBranch,
                      std::string_view defaultChannel);
void writeManifestHead(json::Writer& w, std::string_view vendor, const json::Instant& updatedAt,
                       std::string_view defaultProduct);
// One branch's value in a releases tree (null when absent).
void writeChannels(json::Writer& w, const std::optional<ChannelLevel>& channels);
// The answer of the latest-release look-ups: the slot's six texts and its release.
void writeLatest(json::Writer& w, std::string_view product, std::string_view branch,
                 std::string_view channel, std::string_view arch, std::string_view bit,
                 std::string_view os, const Release& release);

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

// Parses text and decodes its first JSON value into out. Returns the error message, if any.
template <class T>
std::optional<std::string> fromJSON(std::string_view text, T& out, bool strict) {
  auto doc = json::parse(text);
  if (!doc) return doc.error();
  json::Decoder d(strict);
  if (!read(d, doc->root(), out, "")) return d.error();
  return std::nullopt;
}

}  // namespace store
