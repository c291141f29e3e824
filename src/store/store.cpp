#include "store/store.h"

#include <algorithm>

#include "json/writer.h"
#include "store/files.h"
#include "store/records_json.h"
#include "store/text.h"

namespace store {

std::string_view firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts)
    if (!isBlank(t)) return t;
  return {};
}

Store::Store(std::string path, std::string vendor, std::string product) : path_(std::move(path)) {
  manifest.Vendor = std::move(vendor);
  manifest.UpdatedAt = json::Instant::nowUTC();
  manifest.Products.emplace();
  if (!isBlank(product)) {
    ProductManifest p;
    p.Product = product;
    p.DefaultChannel = "stable";
    p.Releases.emplace();
    manifest.DefaultProduct = product;
    manifest.Products->emplace(std::move(product), std::move(p));
  }
}

// The serialisation goes to the file in pieces of kFileChunk bytes as it is made, so that a
// rewrite needs no second copy of the manifest in memory, whatever its size. (Serialising
// cannot fail, so making it after the directory and the temporary file changes nothing.)
Result Store::persistLocked() {
  if (!onWrite_) return writeFileLocked(nullptr);
  auto start = std::chrono::steady_clock::now();
  uint64_t bytes = 0;
  Result r = writeFileLocked(&bytes);
  onWrite_({r.has_value(), std::chrono::steady_clock::now() - start, r ? bytes : 0});
  return r;
}

Result Store::writeFileLocked(uint64_t* bytes) {
  constexpr size_t kFileChunk = 256 * 1024;
  manifest.UpdatedAt = json::Instant::nowUTC();
  if (auto r = makeDirs(dirName(path_)); !r) return r;
  auto file = AtomicFile::create(path_);
  if (!file) return std::unexpected(file.error());
  Result written;
  fileBuffer_.clear();
  {
    json::Writer w(fileBuffer_, true);
    w.flushEvery(kFileChunk, [&](std::string_view piece) {
      if (written) written = file->append(piece);
      if (bytes) *bytes += piece.size();
    });
    write(w, manifest);
  }
  if (written) written = file->append(fileBuffer_);
  if (bytes) *bytes += fileBuffer_.size();
  if (!written) return written;
  return file->commit();
}

ProductManifest& Store::ensureProductWith(std::string_view name, std::string_view channel) {
  auto& products = manifest.Products ? *manifest.Products : manifest.Products.emplace();
  auto it = products.find(name);
  if (it == products.end()) it = products.emplace(std::string(name), std::nullopt).first;
  if (!it->second) {
    ProductManifest& p = it->second.emplace();
    p.Product = std::string(name);
    p.DefaultChannel = std::string(channel);
    p.Releases.emplace();
    if (manifest.DefaultProduct.empty()) manifest.DefaultProduct = std::string(name);
  }
  return *it->second;
}

ProductManifest& Store::ensureProduct(std::string_view name) {
  return ensureProductWith(name, "stable");
}

const ProductManifest* Store::getProductUnsafe(std::string_view name) const {
  std::string_view key = isBlank(name) ? std::string_view(manifest.DefaultProduct) : name;
  if (key.empty() || !manifest.Products) return nullptr;
  auto it = manifest.Products->find(key);
  if (it == manifest.Products->end() || !it->second) return nullptr;
  return &*it->second;
}

namespace {

// The map of a level, created when absent (a missing or null level).
template <class M>
M& level(std::optional<M>& slot) {
  return slot ? *slot : slot.emplace();
}

template <class M>
auto find(const std::optional<M>& m, std::string_view key) -> const typename M::mapped_type* {
  if (!m) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

}  // namespace

Result Store::setLatest(const PublishRequest& req) {
  if (auto r = validateTuple(req.Branch, req.Channel, req.Arch, req.Bit, req.OS); !r) return r;
  if (auto r = validateRelease(req.Release); !r) return r;

  std::unique_lock lock(mu);
  std::string_view name = trimSpace(req.Product);
  if (name.empty()) name = manifest.DefaultProduct;
  if (name.empty()) return std::unexpected(Error{"product required (none configured as default)"});
  // name may point into DefaultProduct, which ensureProduct leaves alone when it is set.
  std::string key(name);
  ProductManifest& p = ensureProduct(key);
  auto& bits = level(level(level(level(p.Releases)[req.Branch])[req.Channel])[req.Arch]);
  auto& oses = level(bits[req.Bit]);
  Release& slot = oses[req.OS];
  slot = req.Release;
  slot.ChannelHint = req.Channel;
  return persistLocked();
}

std::optional<Release> Store::getLatest(std::string_view product, std::string_view branch,
                                        std::string_view channel, std::string_view arch,
                                        std::string_view bit, std::string_view os) const {
  if (!validateTuple(branch, channel, arch, bit, os)) return std::nullopt;
  std::shared_lock lock(mu);
  const Release* r = findLatestLocked(product, branch, channel, arch, bit, os);
  if (!r) return std::nullopt;
  return *r;
}

const Release* Store::getLatestUnsafe(std::string_view product, std::string_view branch,
                                      std::string_view channel, std::string_view arch,
                                      std::string_view bit, std::string_view os) const {
  if (!validateTuple(branch, channel, arch, bit, os)) return nullptr;
  return findLatestLocked(product, branch, channel, arch, bit, os);
}

const Release* Store::findLatestLocked(std::string_view product, std::string_view branch,
                                       std::string_view channel, std::string_view arch,
                                       std::string_view bit, std::string_view os) const {
  std::string_view name = product.empty() ? std::string_view(manifest.DefaultProduct) : product;
  auto* p = find(manifest.Products, name);
  if (!p || !*p) return nullptr;
  auto* b = find((*p)->Releases, branch);
  if (!b) return nullptr;
  auto* c = find(*b, channel);
  if (!c) return nullptr;
  auto* a = find(*c, arch);
  if (!a) return nullptr;
  auto* n = find(*a, bit);
  if (!n) return nullptr;
  return find(*n, os);
}

std::optional<std::vector<std::string>> Store::branches(std::string_view product) const {
  std::shared_lock lock(mu);
  std::string_view name = product.empty() ? std::string_view(manifest.DefaultProduct) : product;
  auto* p = find(manifest.Products, name);
  if (!p) return std::nullopt;
  std::vector<std::string> names;
  if (*p && (*p)->Releases) {
    names.reserve((*p)->Releases->size());
    for (const auto& [k, v] : *(*p)->Releases) names.push_back(k);
  }
  return names;  // std::map keeps keys in byte order
}

Counts Store::counts() const {
  std::shared_lock lock(mu);
  Counts out;
  if (!manifest.Products) return out;
  for (const auto& [name, product] : *manifest.Products) {
    if (!product) continue;
    ++out.products;
    if (!product->Releases) continue;
    for (const auto& [b, channels] : *product->Releases) {
      if (!channels) continue;
      for (const auto& [c, arches] : *channels) {
        if (!arches) continue;
        for (const auto& [a, bits] : *arches) {
          if (!bits) continue;
          for (const auto& [n, oses] : *bits)
            if (oses) out.releases += oses->size();
        }
      }
    }
  }
  return out;
}

Store::ProductList Store::listProducts() const {
  std::shared_lock lock(mu);
  ProductList out;
  out.defaultProduct = manifest.DefaultProduct;
  if (manifest.Products && !manifest.Products->empty()) {
    auto& names = out.names.emplace();
    names.reserve(manifest.Products->size());
    for (const auto& [k, v] : *manifest.Products) names.push_back(k);
  }
  return out;
}

Result Store::createOrUpdateProduct(std::string_view name, std::string_view branch,
                                    std::string_view channel) {
  if (isBlank(name)) return std::unexpected(Error{"product name required"});
  if (!channel.empty() && !contains(validChannels, channel))
    return std::unexpected(Error{"invalid default_channel: " + std::string(channel)});
  std::unique_lock lock(mu);
  ProductManifest& p = ensureProductWith(name, firstNonEmpty({channel, "stable"}));
  if (!branch.empty()) p.DefaultBranch = std::string(branch);
  if (!channel.empty()) p.DefaultChannel = std::string(channel);
  return persistLocked();
}

}  // namespace store
