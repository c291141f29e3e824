/*
 * Builds the tree of product and branch nodes from a parsed manifest, finds releases in it and
 * writes it out as JSON. fromManifest moves the parsed records into new nodes and has refresh
 * count each branch before its node is shared as const. entry, product and latest hand out
 * pointers into those nodes, so a caller keeps the snapshot while it uses them.
 */
#include "store/snapshot.h"

#include <cstdint>

#include "store/branch_text.h"
#include "store/records_json.h"
#include "store/text.h"
#include "store/values.h"

namespace store {
namespace {

void writeProduct(json::Writer& w, const ProductNode& p, const BranchWriter& branch) {
  if (!p.hasRecord) return w.null();
  w.beginObject();
  writeProductHead(w, p);
  // writeProductHead has to end at the key of this value, since the value follows at once. Null
  // and empty stay apart: releases present but without branches give {}.
  if (!p.hasReleases) {
    w.null();
  } else {
    w.beginObject();
    for (const auto& [name, node] : p.branches) {
      w.key(name);
      if (branch)
        branch(w, *node);
      else
        writeBranch(w, *node);
    }
    w.endObject();
  }
  w.endObject();
}

// An absent level and a missing key both give null. A key whose value is null gives a pointer to
// an empty optional, which the next find turns into null, so latest can go down level by level.
template <class M>
auto find(const std::optional<M>& m, std::string_view key) -> const typename M::mapped_type* {
  if (!m) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

}  // namespace

void write(json::Writer& w, const ProductNode& p, const BranchWriter& branch) {
  writeProduct(w, p, branch);
}

void write(json::Writer& w, const Snapshot& s, const BranchWriter& branch) {
  w.beginObject();
  writeManifestHead(w, s);
  w.beginObject();
  for (const auto& [name, p] : s.products) {
    w.key(name);
    writeProduct(w, *p, branch);
  }
  w.endObject();
  w.endObject();
}

// Counts from zero, so it can be called again. Without records the count is 0, so a branch kept
// only as text would lose its count here. Two bits with 2 and 3 oses give 5.
void refresh(BranchNode& b) {
  b.releases = 0;
  if (!b.records) return;
  for (const auto& [channel, arches] : *b.records) {
    if (!arches) continue;
    for (const auto& [arch, bits] : *arches) {
      if (!bits) continue;
      for (const auto& [bit, oses] : *bits)
        if (oses) b.releases += oses->size();
    }
  }
}

Snapshot Snapshot::fromManifest(MultiManifest&& m) {
  Snapshot s;
  s.Vendor = std::move(m.Vendor);
  s.UpdatedAt = m.UpdatedAt;
  s.DefaultProduct = std::move(m.DefaultProduct);
  if (!m.Products) return s;
  for (auto& [name, entry] : *m.Products) {
    auto p = std::make_shared<ProductNode>();
    // A null entry keeps its node, so that it is written back as null and not dropped.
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
          b->records = std::move(channels);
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
  // A name of spaces means the default here, while latest and branches replace only an empty one.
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
  // Text, when set, decides alone: records are not looked at, and an empty result means no
  // release.
  if (node.text) {
    std::string_view text = node.text->find(channel, arch, bit, os);
    if (text.empty()) return {};
    return {.branch = &node, .record = nullptr, .text = text};
  }
  auto* c = find(node.records, channel);
  if (!c) return {};
  auto* a = find(*c, arch);
  if (!a) return {};
  auto* n = find(*a, bit);
  if (!n) return {};
  const Release* r = find(*n, os);
  if (!r) return {};
  return {.branch = &node, .record = r, .text = {}};
}

std::optional<std::vector<std::string>> Snapshot::branches(std::string_view product) const {
  // Looked up with entry, not product, so a name read as null gives an empty list rather than
  // none.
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
  // Entries read as null are listed too.
  for (const auto& [name, p] : products) names.push_back(name);
  return names;
}

}  // namespace store
