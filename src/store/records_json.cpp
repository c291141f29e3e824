// The JSON form of the records: one field table per record, in the order its members are
// written; the codecs below say how the store's own member types (the asset list, the meta
// map, the maps of the releases tree and of products) are read and written.
#include "store/records_json.h"

#include "store/branch_text.h"

namespace store {
namespace {

using json::Decoder;
using json::Kind;
using json::Value;
using json::Writer;

// --- the maps of the releases tree and of products, the asset list ----------------------

void writeEntry(Writer& w, const Release& r);
void writeEntry(Writer& w, const std::optional<ProductManifest>& p);
template <class T>
void writeEntry(Writer& w, const std::optional<TextMap<T>>& m);

template <class T>
void writeMap(Writer& w, const TextMap<T>& m) {
  w.beginObject();
  for (const auto& [k, v] : m) {
    w.key(k);
    writeEntry(w, v);
  }
  w.endObject();
}

void writeEntry(Writer& w, const Release& r) { write(w, r); }

void writeEntry(Writer& w, const std::optional<ProductManifest>& p) {
  if (p)
    write(w, *p);
  else
    w.null();
}

template <class T>
void writeEntry(Writer& w, const std::optional<TextMap<T>>& m) {
  if (m)
    writeMap(w, *m);
  else
    w.null();
}

// Each member value of a map is decoded into a fresh value, which then replaces any entry
// of the same key (so of duplicate keys the last wins whole). Entries already there stay.
bool readEntry(Decoder& d, Value v, Release& out, std::string_view where);
bool readEntry(Decoder& d, Value v, std::optional<ProductManifest>& out, std::string_view where);
template <class T>
bool readEntry(Decoder& d, Value v, std::optional<TextMap<T>>& out, std::string_view where);

template <class T>
bool readMap(Decoder& d, Value v, std::optional<TextMap<T>>& out, std::string_view where) {
  if (v.kind() == Kind::Null) return true;
  if (v.kind() != Kind::Object) return d.typeError(v, where, "object");
  if (!out) out.emplace();
  for (auto m : v.members()) {
    T fresh{};
    if (!readEntry(d, m.value, fresh, where)) return false;
    out->insert_or_assign(std::string(m.key), std::move(fresh));
  }
  return true;
}

// A null release stays the empty release it was made as.
bool readEntry(Decoder& d, Value v, Release& out, std::string_view where) {
  return read(d, v, out, where);
}

// A null product entry stays without a record.
bool readEntry(Decoder& d, Value v, std::optional<ProductManifest>& out, std::string_view where) {
  if (v.kind() == Kind::Null) return true;
  out.emplace();
  return read(d, v, *out, where);
}

template <class T>
bool readEntry(Decoder& d, Value v, std::optional<TextMap<T>>& out, std::string_view where) {
  return readMap(d, v, out, where);
}

// Element i of the array is decoded into element i of the list when there is one (a second
// "assets" member merges into the first), else into a new, empty asset; the list ends up as
// long as the array. A null element leaves its element as it was.
bool readAssets(Decoder& d, Value v, std::optional<std::vector<Asset>>& out,
                std::string_view where) {
  if (v.kind() == Kind::Null) return true;
  if (v.kind() != Kind::Array) return d.typeError(v, where, "array");
  if (!out) out.emplace();
  std::vector<Asset>& list = *out;
  size_t i = 0;
  for (Value e : v.elements()) {
    if (i == list.size()) list.emplace_back();
    if (!read(d, e, list[i], where)) return false;
    ++i;
  }
  list.resize(i);
  return true;
}

// A release that the snapshot owns: its record, or else its indented text.
struct ReleaseView {
  const ::store::Release* record = nullptr;
  std::string_view text;
};

// The latest-release answer: a PublishRequest's members, viewing texts and a release.
struct LatestAnswer {
  std::string_view Product, Branch, Channel, Arch, Bit, OS;
  ReleaseView Release;
};

}  // namespace
}  // namespace store

namespace json {

template <>
struct Codec<std::optional<std::vector<store::Asset>>> {
  static bool read(Decoder& d, Value v, std::optional<std::vector<store::Asset>>& out,
                   std::string_view where, std::string_view key) {
    return store::readAssets(d, v, out, fieldPath(where, key));
  }
  static void write(Writer& w, const std::optional<std::vector<store::Asset>>& list) {
    if (!list) return w.null();
    w.beginArray();
    for (const store::Asset& a : *list) store::write(w, a);
    w.endArray();
  }
};

// Release.Meta: texts under free keys.
template <>
struct Codec<std::optional<store::TextMap<std::string>>> {
  static bool read(Decoder& d, Value v, std::optional<store::TextMap<std::string>>& out,
                   std::string_view where, std::string_view key) {
    return readTextMap(d, v, out, fieldPath(where, key));
  }
  static void write(Writer& w, const std::optional<store::TextMap<std::string>>& m) {
    if (!m) return w.null();
    w.beginObject();
    for (const auto& [k, v] : *m) {
      w.key(k);
      w.string(v);
    }
    w.endObject();
  }
};

// The levels of the releases trees and the products.
template <class T>
struct Codec<std::optional<store::TextMap<T>>> {
  static bool read(Decoder& d, Value v, std::optional<store::TextMap<T>>& out,
                   std::string_view where, std::string_view key) {
    return store::readMap(d, v, out, fieldPath(where, key));
  }
  static void write(Writer& w, const std::optional<store::TextMap<T>>& m) {
    store::writeEntry(w, m);
  }
};

template <>
struct Codec<store::Release> {
  static bool read(Decoder& d, Value v, store::Release& out, std::string_view where,
                   std::string_view key) {
    return store::read(d, v, out, fieldPath(where, key));
  }
  static void write(Writer& w, const store::Release& r) { store::write(w, r); }
};

template <>
struct Codec<store::ReleaseView> {
  static void write(Writer& w, const store::ReleaseView& r) {
    if (r.record) return store::write(w, *r.record);
    // The compact writer's form of the text is the text without its blanks.
    std::string compact;
    store::appendCompact(compact, r.text);
    w.splice(compact);
  }
};

}  // namespace json

namespace store {
namespace {

using json::field;
using json::Omit;

constexpr std::array kAssetFields{
    field<&Asset::URL>("url"),
    field<&Asset::SHA256>("sha256"),
    field<&Asset::Size>("size_bytes", Omit::WhenEmpty),
    field<&Asset::SignatureURL>("signature_url", Omit::WhenEmpty),
    field<&Asset::ContentType>("content_type", Omit::WhenEmpty),
};

constexpr std::array kReleaseFields{
    field<&Release::Version>("version"),
    field<&Release::Build>("build", Omit::WhenEmpty),
    field<&Release::ReleasedAt>("released_at"),
    field<&Release::NotesURL>("notes_url", Omit::WhenEmpty),
    field<&Release::Assets>("assets"),
    field<&Release::Meta>("meta", Omit::WhenEmpty),
    field<&Release::ChannelHint>("channel", Omit::WhenEmpty),
};

constexpr auto kProductFields = json::concat(
    productHead<ProductManifest>, std::array{field<&ProductManifest::Releases>(kReleasesKey)});

constexpr auto kManifestFields = json::concat(
    manifestHead<MultiManifest>, std::array{field<&MultiManifest::Products>(kProductsKey)});

// A publish names its slot by these members, and the look-up answer by the same.
template <class P>
constexpr std::array kSlotFields{
    field<&P::Product>(kSlotKeys[0]), field<&P::Branch>(kSlotKeys[1]),
    field<&P::Channel>(kSlotKeys[2]), field<&P::Arch>(kSlotKeys[3]),
    field<&P::Bit>(kSlotKeys[4]),     field<&P::OS>(kSlotKeys[5]),
    field<&P::Release>(kReleaseKey),
};

constexpr std::array kChannelLayoutFields{
    field<&ChannelLayout::Vendor>("vendor"),
    field<&ChannelLayout::Product>("product"),
    field<&ChannelLayout::DefaultBranch>("default_branch"),
    field<&ChannelLayout::DefaultChannel>("default_channel"),
    field<&ChannelLayout::UpdatedAt>("updated_at"),
    field<&ChannelLayout::Releases>(kReleasesKey),
};

constexpr std::array kOldestLayoutFields{
    field<&OldestLayout::Vendor>("vendor"),
    field<&OldestLayout::Product>("product"),
    field<&OldestLayout::DefaultBranch>("default_branch"),
    field<&OldestLayout::UpdatedAt>("updated_at"),
    field<&OldestLayout::Releases>(kReleasesKey),
};

}  // namespace

void write(Writer& w, const Asset& a) { json::writeRecord(w, a, kAssetFields); }
void write(Writer& w, const Release& r) { json::writeRecord(w, r, kReleaseFields); }
void write(Writer& w, const ProductManifest& p) { json::writeRecord(w, p, kProductFields); }
void write(Writer& w, const MultiManifest& m) { json::writeRecord(w, m, kManifestFields); }
void write(Writer& w, const PublishRequest& p) {
  json::writeRecord(w, p, kSlotFields<PublishRequest>);
}

void writeChannels(Writer& w, const std::optional<ChannelLevel>& channels) {
  writeEntry(w, channels);
}

void writeLatest(Writer& w, std::string_view product, std::string_view branch,
                 std::string_view channel, std::string_view arch, std::string_view bit,
                 std::string_view os, const Release& release) {
  json::writeRecord(w, LatestAnswer{product, branch, channel, arch, bit, os, {&release, {}}},
                    kSlotFields<LatestAnswer>);
}

void writeLatest(Writer& w, std::string_view product, std::string_view branch,
                 std::string_view channel, std::string_view arch, std::string_view bit,
                 std::string_view os, std::string_view releaseText) {
  json::writeRecord(w,
                    LatestAnswer{product, branch, channel, arch, bit, os, {nullptr, releaseText}},
                    kSlotFields<LatestAnswer>);
}

bool readChannels(Decoder& d, Value v, std::optional<ChannelLevel>& out, std::string_view where) {
  return readEntry(d, v, out, where);
}

bool read(Decoder& d, Value v, Asset& out, std::string_view where) {
  return json::readRecord(d, v, out, where, kAssetFields);
}
bool read(Decoder& d, Value v, Release& out, std::string_view where) {
  return json::readRecord(d, v, out, where, kReleaseFields);
}
bool read(Decoder& d, Value v, ProductManifest& out, std::string_view where) {
  return json::readRecord(d, v, out, where, kProductFields);
}
bool read(Decoder& d, Value v, MultiManifest& out, std::string_view where) {
  return json::readRecord(d, v, out, where, kManifestFields);
}
bool read(Decoder& d, Value v, PublishRequest& out, std::string_view where) {
  return json::readRecord(d, v, out, where, kSlotFields<PublishRequest>);
}
bool read(Decoder& d, Value v, ChannelLayout& out, std::string_view where) {
  return json::readRecord(d, v, out, where, kChannelLayoutFields);
}
bool read(Decoder& d, Value v, OldestLayout& out, std::string_view where) {
  return json::readRecord(d, v, out, where, kOldestLayoutFields);
}

bool isReleaseKey(std::string_view key) { return json::selectsField(key, kReleaseFields); }

}  // namespace store
