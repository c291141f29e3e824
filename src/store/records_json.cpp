// The JSON form of the records. Members are written in field order; the maps of the
// releases tree and of products are written and read by one pair of templates, level by
// level.
#include "store/records_json.h"

namespace store {
namespace {

using json::Decoder;
using json::Kind;
using json::Value;
using json::Writer;

// --- writing ------------------------------------------------------------------------------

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

void member(Writer& w, std::string_view key, std::string_view text) {
  w.key(key);
  w.string(text);
}

void memberIfAny(Writer& w, std::string_view key, std::string_view text) {
  if (!text.empty()) member(w, key, text);
}

// --- reading ------------------------------------------------------------------------------

std::string join(std::string_view where, std::string_view name) {
  if (where.empty()) return std::string(name);
  std::string s;
  s.reserve(where.size() + 1 + name.size());
  s.append(where);
  s += '.';
  s.append(name);
  return s;
}

// The field readers below take the record's path and the field's name, and build the
// field's path only when it is needed for a message.

bool text(Decoder& d, Value v, std::string& out, std::string_view where, std::string_view name) {
  if (v.kind() == Kind::String) {
    out.assign(v.text());
    return true;
  }
  if (v.kind() == Kind::Null) return true;
  return json::readText(d, v, out, join(where, name));
}

bool instant(Decoder& d, Value v, json::Instant& out, std::string_view where,
             std::string_view name) {
  if (v.kind() == Kind::Null) return true;
  if (v.kind() == Kind::String) {
    if (auto t = json::parseRFC3339(v.text())) {
      out = *t;
      return true;
    }
  }
  return json::readInstant(d, v, out, join(where, name));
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

}  // namespace

// --- records: writing ---------------------------------------------------------------------

void write(Writer& w, const Asset& a) {
  w.beginObject();
  member(w, "url", a.URL);
  member(w, "sha256", a.SHA256);
  if (a.Size != 0) {
    w.key("size_bytes");
    w.int64(a.Size);
  }
  memberIfAny(w, "signature_url", a.SignatureURL);
  memberIfAny(w, "content_type", a.ContentType);
  w.endObject();
}

void write(Writer& w, const Release& r) {
  w.beginObject();
  member(w, "version", r.Version);
  memberIfAny(w, "build", r.Build);
  w.key("released_at");
  w.instant(r.ReleasedAt);
  memberIfAny(w, "notes_url", r.NotesURL);
  w.key("assets");
  if (r.Assets) {
    w.beginArray();
    for (const Asset& a : *r.Assets) write(w, a);
    w.endArray();
  } else {
    w.null();
  }
  if (r.Meta && !r.Meta->empty()) {
    w.key("meta");
    w.beginObject();
    for (const auto& [k, v] : *r.Meta) member(w, k, v);
    w.endObject();
  }
  memberIfAny(w, "channel", r.ChannelHint);
  w.endObject();
}

void writeProductHead(Writer& w, std::string_view product, std::string_view defaultBranch,
                      std::string_view defaultChannel) {
  member(w, "product", product);
  memberIfAny(w, "default_branch", defaultBranch);
  memberIfAny(w, "default_channel", defaultChannel);
  w.key("releases");
}

void writeManifestHead(Writer& w, std::string_view vendor, const json::Instant& updatedAt,
                       std::string_view defaultProduct) {
  member(w, "vendor", vendor);
  w.key("updated_at");
  w.instant(updatedAt);
  memberIfAny(w, "default_product", defaultProduct);
  w.key("products");
}

void write(Writer& w, const ProductManifest& p) {
  w.beginObject();
  writeProductHead(w, p.Product, p.DefaultBranch, p.DefaultChannel);
  writeEntry(w, p.Releases);
  w.endObject();
}

void write(Writer& w, const MultiManifest& m) {
  w.beginObject();
  writeManifestHead(w, m.Vendor, m.UpdatedAt, m.DefaultProduct);
  writeEntry(w, m.Products);
  w.endObject();
}

void writeChannels(Writer& w, const std::optional<ChannelLevel>& channels) {
  writeEntry(w, channels);
}

void writeLatest(Writer& w, std::string_view product, std::string_view branch,
                 std::string_view channel, std::string_view arch, std::string_view bit,
                 std::string_view os, const Release& release) {
  w.beginObject();
  member(w, "product", product);
  member(w, "branch", branch);
  member(w, "channel", channel);
  member(w, "arch", arch);
  member(w, "bit", bit);
  member(w, "os", os);
  w.key("release");
  write(w, release);
  w.endObject();
}

// --- records: reading ---------------------------------------------------------------------

bool read(Decoder& d, Value v, Asset& out, std::string_view where) {
  return json::readObject(d, v, where, [&](std::string_view key, Value m) {
    switch (
        json::matchField(key, {"url", "sha256", "size_bytes", "signature_url", "content_type"})) {
      case 0:
        return text(d, m, out.URL, where, "url");
      case 1:
        return text(d, m, out.SHA256, where, "sha256");
      case 2:
        return json::readInt64(d, m, out.Size, join(where, "size_bytes"));
      case 3:
        return text(d, m, out.SignatureURL, where, "signature_url");
      case 4:
        return text(d, m, out.ContentType, where, "content_type");
      default:
        return d.unknownField(key, m);
    }
  });
}

bool read(Decoder& d, Value v, Release& out, std::string_view where) {
  return json::readObject(d, v, where, [&](std::string_view key, Value m) {
    switch (json::matchField(
        key, {"version", "build", "released_at", "notes_url", "assets", "meta", "channel"})) {
      case 0:
        return text(d, m, out.Version, where, "version");
      case 1:
        return text(d, m, out.Build, where, "build");
      case 2:
        return instant(d, m, out.ReleasedAt, where, "released_at");
      case 3:
        return text(d, m, out.NotesURL, where, "notes_url");
      case 4:
        return readAssets(d, m, out.Assets, join(where, "assets"));
      case 5:
        return json::readTextMap(d, m, out.Meta, join(where, "meta"));
      case 6:
        return text(d, m, out.ChannelHint, where, "channel");
      default:
        return d.unknownField(key, m);
    }
  });
}

bool read(Decoder& d, Value v, ProductManifest& out, std::string_view where) {
  return json::readObject(d, v, where, [&](std::string_view key, Value m) {
    switch (json::matchField(key, {"product", "default_branch", "default_channel", "releases"})) {
      case 0:
        return text(d, m, out.Product, where, "product");
      case 1:
        return text(d, m, out.DefaultBranch, where, "default_branch");
      case 2:
        return text(d, m, out.DefaultChannel, where, "default_channel");
      case 3:
        return readMap(d, m, out.Releases, join(where, "releases"));
      default:
        return d.unknownField(key, m);
    }
  });
}

bool read(Decoder& d, Value v, MultiManifest& out, std::string_view where) {
  return json::readObject(d, v, where, [&](std::string_view key, Value m) {
    switch (json::matchField(key, {"vendor", "updated_at", "default_product", "products"})) {
      case 0:
        return text(d, m, out.Vendor, where, "vendor");
      case 1:
        return instant(d, m, out.UpdatedAt, where, "updated_at");
      case 2:
        return text(d, m, out.DefaultProduct, where, "default_product");
      case 3:
        return readMap(d, m, out.Products, join(where, "products"));
      default:
        return d.unknownField(key, m);
    }
  });
}

bool read(Decoder& d, Value v, PublishRequest& out, std::string_view where) {
  return json::readObject(d, v, where, [&](std::string_view key, Value m) {
    switch (
        json::matchField(key, {"product", "branch", "channel", "arch", "bit", "os", "release"})) {
      case 0:
        return text(d, m, out.Product, where, "product");
      case 1:
        return text(d, m, out.Branch, where, "branch");
      case 2:
        return text(d, m, out.Channel, where, "channel");
      case 3:
        return text(d, m, out.Arch, where, "arch");
      case 4:
        return text(d, m, out.Bit, where, "bit");
      case 5:
        return text(d, m, out.OS, where, "os");
      case 6:
        return read(d, m, out.Release, join(where, "release"));
      default:
        return d.unknownField(key, m);
    }
  });
}

bool read(Decoder& d, Value v, ChannelLayout& out, std::string_view where) {
  return json::readObject(d, v, where, [&](std::string_view key, Value m) {
    switch (json::matchField(key, {"vendor", "product", "default_branch", "default_channel",
                                   "updated_at", "releases"})) {
      case 0:
        return text(d, m, out.Vendor, where, "vendor");
      case 1:
        return text(d, m, out.Product, where, "product");
      case 2:
        return text(d, m, out.DefaultBranch, where, "default_branch");
      case 3:
        return text(d, m, out.DefaultChannel, where, "default_channel");
      case 4:
        return instant(d, m, out.UpdatedAt, where, "updated_at");
      case 5:
        return readMap(d, m, out.Releases, join(where, "releases"));
      default:
        return d.unknownField(key, m);
    }
  });
}

bool read(Decoder& d, Value v, OldestLayout& out, std::string_view where) {
  return json::readObject(d, v, where, [&](std::string_view key, Value m) {
    switch (
        json::matchField(key, {"vendor", "product", "default_branch", "updated_at", "releases"})) {
      case 0:
        return text(d, m, out.Vendor, where, "vendor");
      case 1:
        return text(d, m, out.Product, where, "product");
      case 2:
        return text(d, m, out.DefaultBranch, where, "default_branch");
      case 3:
        return instant(d, m, out.UpdatedAt, where, "updated_at");
      case 4:
        return readMap(d, m, out.Releases, join(where, "releases"));
      default:
        return d.unknownField(key, m);
    }
  });
}

}  // namespace store
