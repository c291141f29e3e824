// The store: the one manifest in memory, its reader/writer lock, and its file.
//
// Every change follows one pattern: take the write lock, change the manifest, rewrite the
// file with persistLocked while still holding the lock, release it, return the write's
// error. A failed write is not undone: memory keeps the change, the next write carries it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"
#include "store/rwlock.h"
#include "store/values.h"

namespace store {

// The first text that is not blank, as received (untrimmed); "" when all are blank.
std::string_view firstNonEmpty(std::initializer_list<std::string_view> texts);

// One rewrite of the manifest file, as monitoring sees it.
struct WriteReport {
  bool ok = false;
  std::chrono::nanoseconds duration{};
  uint64_t bytes = 0;  // the new file's size; 0 when the write failed
};

// How much the manifest holds.
struct Counts {
  uint64_t products = 0;
  uint64_t releases = 0;  // filled slots over every product
};

class Store {
 public:
  // The state before any file is loaded: vendor as given; when product is not blank, one
  // product of that name (untrimmed) with channel "stable", which is also the default.
  Store(std::string path, std::string vendor, std::string product);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Loads the manifest file when it exists (current layout, else an older one converted).
  // A missing file is no error; an unreadable one gives the read error, a document of no
  // layout "invalid manifest json: ...". Never writes the file.
  [[nodiscard]] Result loadIfExists();

  // Records the release as the latest of its slot, creating the product and the levels of
  // its tree, and rewrites the file.
  [[nodiscard]] Result setLatest(const PublishRequest& req);
  // The release of one slot, copied; none when the slot is empty or the tuple invalid.
  std::optional<Release> getLatest(std::string_view product, std::string_view branch,
                                   std::string_view channel, std::string_view arch,
                                   std::string_view bit, std::string_view os) const;
  // The same look-up without the copy, for a caller that serialises the release while it
  // holds at least the read lock; null when getLatest finds nothing. The release is the
  // store's own: not to be used after the lock is released.
  const Release* getLatestUnsafe(std::string_view product, std::string_view branch,
                                 std::string_view channel, std::string_view arch,
                                 std::string_view bit, std::string_view os) const;

  // Branch names of a product in byte order; none when there is no such product.
  std::optional<std::vector<std::string>> branches(std::string_view product) const;
  struct ProductList {
    std::optional<std::vector<std::string>> names;  // none when there is no product
    std::string defaultProduct;
  };
  ProductList listProducts() const;
  // Creates the product when missing and sets the defaults that are not empty; rewrites the
  // file in every case.
  [[nodiscard]] Result createOrUpdateProduct(std::string_view name, std::string_view branch,
                                             std::string_view channel);

  // The lock and what it guards, for handlers that read or change the manifest directly.
  // Helpers named ...Locked / ...Unsafe expect the caller to hold it.
  RWLock& mutex() const { return mu; }
  MultiManifest& manifestLocked() { return manifest; }
  const MultiManifest& manifestLocked() const { return manifest; }

  // Rewrites the whole file; sets UpdatedAt first. Caller holds the write lock.
  [[nodiscard]] Result persistLocked();
  // The product under name, created by the product-creation rule when missing (an entry
  // read as null counts as missing). Caller holds the write lock.
  ProductManifest& ensureProduct(std::string_view name);
  // The product for a read endpoint: a blank name means the default product. Caller holds
  // at least the read lock.
  const ProductManifest* getProductUnsafe(std::string_view name) const;

  const std::string& path() const { return path_; }

  // Monitoring seam: report is called after every file write, under the write lock, so it
  // must be quick. Set it before serving.
  void onWrite(std::function<void(const WriteReport&)> report) { onWrite_ = std::move(report); }
  // Counted under the read lock, for a scrape.
  Counts counts() const;

 private:
  ProductManifest& ensureProductWith(std::string_view name, std::string_view channel);
  // persistLocked's write; adds the bytes written to *bytes when it is not null.
  [[nodiscard]] Result writeFileLocked(uint64_t* bytes);
  // The slot's release under the lock the caller holds, the tuple already validated.
  const Release* findLatestLocked(std::string_view product, std::string_view branch,
                                  std::string_view channel, std::string_view arch,
                                  std::string_view bit, std::string_view os) const;

  mutable RWLock mu;
  // State below is protected by mu.
  MultiManifest manifest;
  std::string fileBuffer_;  // reused buffer of the file's pieces

  std::function<void(const WriteReport&)> onWrite_;
  const std::string path_;
};

}  // namespace store
