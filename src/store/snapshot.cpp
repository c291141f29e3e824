#include "store/snapshot.h"

#include <cstdint>

#include "store/records_json.h"
#include "store/text.h"
#include "store/values.h"

namespace store {
namespace {

// Nesting depth of a branch's value in the file: the top object, "products", the product,
// "releases".
constexpr size_t kBranchDepth = 4;

// fileTexts: splice each branch's file text instead of writing its records.
void writeProduct(json::Writer& w, const ProductNode& p, bool fileTexts) {
  if (!p.hasRecord) return w.null();
  w.beginObject();
  writeProductHead(w, p);
  if (!p.hasReleases) {
    w.null();
  } else {
    w.beginObject();
    for (const auto& [name, branch] : p.branches) {
      w.key(name);
      if (fileTexts)
        w.splice(branch->fileText);
      else
        writeChannels(w, branch->channels);
    }
    w.endObject();
  }
  w.endObject();
}

void writeSnapshot(json::Writer& w, const Snapshot& s, bool fileTexts) {
  w.beginObject();
  writeManifestHead(w, s);
  w.beginObject();
  for (const auto& [name, p] : s.products) {
    w.key(name);
    writeProduct(w, *p, fileTexts);
  }
  w.endObject();
  w.endObject();
}

template <class M>
auto find(const std::optional<M>& m, std::string_view key) -> const typename M::mapped_type* {
  if (!m) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

}  // namespace

void write(json::Writer& w, const ProductNode& p) { writeProduct(w, p, false); }
void write(json::Writer& w, const Snapshot& s) { writeSnapshot(w, s, false); }

void refresh(BranchNode& b) {
  b.fileText.clear();
  json::Writer w(b.fileText, true, kBranchDepth);
  writeChannels(w, b.channels);
  b.fileText.shrink_to_fit();
  b.releases = 0;
  if (!b.channels) return;
  for (const auto& [channel, arches] : *b.channels) {
    if (!arches) continue;
    for (const auto& [arch, bits] : *arches) {
      if (!bits) continue;
      for (const auto& [bit, oses] : *bits)
        if (oses) b.releases += oses->size();
    }
  }
}

std::string FileImage::joined() const {
  std::string out;
  for (std::string_view p : pieces) out.append(p);
  return out;
}

FileImage Snapshot::fileImage() const {
  FileImage image;
  std::string buffer;
  json::Writer w(buffer, true);
  auto keep = [&](std::string_view piece) {
    if (piece.empty()) return;
    if (piece.data() == buffer.data()) piece = image.glue.emplace_back(piece);
    image.pieces.push_back(piece);
  };
  w.flushEvery(SIZE_MAX, keep);
  writeSnapshot(w, *this, true);
  keep(buffer);
  return image;
}

Snapshot Snapshot::fromManifest(MultiManifest&& m) {
  Snapshot s;
  s.Vendor = std::move(m.Vendor);
  s.UpdatedAt = m.UpdatedAt;
  s.DefaultProduct = std::move(m.DefaultProduct);
  if (!m.Products) return s;
  for (auto& [name, entry] : *m.Products) {
    auto p = std::make_shared<ProductNode>();
    if (!entry) {
      p->hasRecord = false;
    } else {
      p->Product = std::move(entry->Product);
      p->DefaultBranch = std::move(entry->DefaultBranch);
      p->DefaultChannel = std::move(entry->DefaultChannel);
      p->hasReleases = entry->Releases.has_value();
      if (entry->Releases) {
        for (auto& [branch, channels] : *entry->Releases) {
          auto b = std::make_shared<BranchNode>();
          b->channels = std::move(channels);
          refresh(*b);
          p->branches.emplace(branch, std::move(b));
        }
      }
    }
    s.products.emplace(name, std::move(p));
  }
  return s;
}

const ProductNode* Snapshot::entry(std::string_view key) const {
  auto it = products.find(key);
  return it == products.end() ? nullptr : it->second.get();
}

const ProductNode* Snapshot::product(std::string_view name) const {
  std::string_view key = isBlank(name) ? std::string_view(DefaultProduct) : name;
  if (key.empty()) return nullptr;
  const ProductNode* p = entry(key);
  return p && p->hasRecord ? p : nullptr;
}

Snapshot::Slot Snapshot::latest(std::string_view product, std::string_view branch,
                                std::string_view channel, std::string_view arch,
                                std::string_view bit, std::string_view os) const {
  if (!validateTuple(branch, channel, arch, bit, os)) return {};
  const ProductNode* p = entry(product.empty() ? std::string_view(DefaultProduct) : product);
  if (!p || !p->hasRecord) return {};
  auto b = p->branches.find(branch);
  if (b == p->branches.end()) return {};
  const BranchNode& node = *b->second;
  auto* c = find(node.channels, channel);
  if (!c) return {};
  auto* a = find(*c, arch);
  if (!a) return {};
  auto* n = find(*a, bit);
  if (!n) return {};
  return {find(*n, os), &node};
}

void stampRevision(const Snapshot& s, const Snapshot* base) {
  for (const auto& [name, product] : s.products) {
    const ProductNode* old = nullptr;
    if (base != nullptr)
      if (auto it = base->products.find(name); it != base->products.end()) old = it->second.get();
    for (const auto& [branchName, branch] : product->branches) {
      if (old == product.get()) break;  // the product is shared, and so are its branches
      if (old != nullptr)
        if (auto it = old->branches.find(branchName);
            it != old->branches.end() && it->second == branch)
          continue;
      branch->revision = s.revision;
    }
  }
}

std::optional<std::vector<std::string>> Snapshot::branches(std::string_view product) const {
  const ProductNode* p = entry(product.empty() ? std::string_view(DefaultProduct) : product);
  if (!p) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(p->branches.size());
  for (const auto& [name, b] : p->branches) names.push_back(name);
  return names;  // the map keeps keys in byte order
}

std::optional<std::vector<std::string>> Snapshot::productNames() const {
  if (products.empty()) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(products.size());
  for (const auto& [name, p] : products) names.push_back(name);
  return names;
}

}  // namespace store
