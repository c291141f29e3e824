// The manifest records and the two wire records. Plain data; their JSON form lives in
// records_json.h.
//
// std::optional marks a list or map that can be absent (written as null, or left out where
// the member is omitted when empty) as opposed to present and empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/instant.h"

namespace store {

// Maps keyed by text, ordered by bytes, searchable by string_view without a copy.
template <class V>
using TextMap = std::map<std::string, V, std::less<>>;

struct Asset {
  std::string URL;           // "url"
  std::string SHA256;        // "sha256"
  int64_t Size = 0;          // "size_bytes", omitted when zero
  std::string SignatureURL;  // "signature_url", omitted when empty
  std::string ContentType;   // "content_type", omitted when empty

  bool operator==(const Asset&) const = default;
};

struct Release {
  std::string Version;                       // "version"
  std::string Build;                         // "build", omitted when empty
  json::Instant ReleasedAt;                  // "released_at"
  std::string NotesURL;                      // "notes_url", omitted when empty
  std::optional<std::vector<Asset>> Assets;  // "assets", null when absent
  std::optional<TextMap<std::string>> Meta;  // "meta", omitted when empty or absent
  std::string ChannelHint;                   // "channel", omitted when empty

  bool operator==(const Release&) const = default;
};

// The releases tree: branch -> channel -> arch -> bit -> os -> Release. Each level below the
// root may be null in a hand-edited file; such a level is kept as an absent optional.
using OSLevel = TextMap<Release>;
using BitLevel = TextMap<std::optional<OSLevel>>;
using ArchLevel = TextMap<std::optional<BitLevel>>;
using ChannelLevel = TextMap<std::optional<ArchLevel>>;
using BranchLevel = TextMap<std::optional<ChannelLevel>>;
using ReleasesTree = std::optional<BranchLevel>;

struct ProductManifest {
  std::string Product;         // "product"
  std::string DefaultBranch;   // "default_branch", omitted when empty
  std::string DefaultChannel;  // "default_channel", omitted when empty
  ReleasesTree Releases;       // "releases", null when absent

  bool operator==(const ProductManifest&) const = default;
};

// An entry of "products" read as null has no record.
using ProductMap = TextMap<std::optional<ProductManifest>>;

struct MultiManifest {
  std::string Vendor;                  // "vendor"
  json::Instant UpdatedAt;             // "updated_at"
  std::string DefaultProduct;          // "default_product", omitted when empty
  std::optional<ProductMap> Products;  // "products", null when absent

  bool operator==(const MultiManifest&) const = default;
};

// Body of POST /v1/publish (read only).
struct PublishRequest {
  std::string Product;       // "product"
  std::string Branch;        // "branch"
  std::string Channel;       // "channel"
  std::string Arch;          // "arch"
  std::string Bit;           // "bit"
  std::string OS;            // "os"
  ::store::Release Release;  // "release"
};

// The channel layout of older single-product files (read only).
struct ChannelLayout {
  std::string Vendor;          // "vendor"
  std::string Product;         // "product"
  std::string DefaultBranch;   // "default_branch"
  std::string DefaultChannel;  // "default_channel"
  json::Instant UpdatedAt;     // "updated_at"
  ReleasesTree Releases;       // "releases"
};

// The oldest layout: branch -> arch -> bit -> os -> Release, no channel level (read only).
// Its branch level holds arch levels where the channel layout has channels.
using OldestBranchLevel = TextMap<std::optional<ArchLevel>>;

struct OldestLayout {
  std::string Vendor;                         // "vendor"
  std::string Product;                        // "product"
  std::string DefaultBranch;                  // "default_branch"
  json::Instant UpdatedAt;                    // "updated_at"
  std::optional<OldestBranchLevel> Releases;  // "releases"
};

}  // namespace store
