// Loading the manifest file at start-up: the current layout, else the channel layout, else
// the oldest layout, each converted to the current layout in memory. The file itself is
// only rewritten by the first change.
#include <optional>

#include "json/decode.h"
#include "store/files.h"
#include "store/records_json.h"
#include "store/store.h"
#include "store/text.h"

namespace store {
namespace {

// Whether the document is an object with a member that fills field (by the key rules) and
// whose value is not null. Such a member shows which layout the file was written in.
bool hasMember(json::Value root, std::string_view field) {
  if (root.kind() != json::Kind::Object) return false;
  bool found = false;
  for (auto m : root.members())
    if (json::matchField(m.key, {field}) == 0) found = !m.value.isNull();  // last one counts
  return found;
}

// The last member of obj that fills field, if it is an object.
std::optional<json::Value> objectMember(json::Value obj, std::string_view field) {
  std::optional<json::Value> found;
  if (obj.kind() != json::Kind::Object) return found;
  for (auto m : obj.members())
    if (json::matchField(m.key, {field}) == 0) found = m.value;
  if (found && found->kind() != json::Kind::Object) found.reset();
  return found;
}

// Whether reading the releases tree as the oldest layout (branch, arch, bit, os) finds, where
// a release belongs, objects under keys that are no member of a release: the os level of a
// channel-layout tree, one level too high, with its releases.
bool oldestReadingDropsReleases(json::Value root) {
  auto tree = objectMember(root, kReleasesKey);
  if (!tree) return false;
  auto walk = [](auto& self, json::Value v, int depth) -> bool {
    if (v.kind() != json::Kind::Object) return false;
    for (auto m : v.members()) {
      if (depth < 5) {
        if (self(self, m.value, depth + 1)) return true;
      } else if (m.value.kind() == json::Kind::Object && !isReleaseKey(m.key)) {
        return true;
      }
    }
    return false;
  };
  return walk(walk, *tree, 1);
}

MultiManifest fromChannelLayout(ChannelLayout&& old) {
  MultiManifest m;
  m.Vendor = std::move(old.Vendor);
  m.UpdatedAt = json::Instant::nowUTC();
  m.DefaultProduct = old.Product;
  ProductManifest p;
  p.Product = old.Product;
  p.DefaultBranch = std::move(old.DefaultBranch);
  p.DefaultChannel = std::string(firstNonEmpty({old.DefaultChannel, "stable"}));
  p.Releases = std::move(old.Releases);
  m.Products.emplace().emplace(std::move(old.Product), std::move(p));
  return m;
}

MultiManifest fromOldestLayout(OldestLayout&& old, std::string_view defaultProduct) {
  BranchLevel tree;
  if (old.Releases) {
    for (auto& [branch, arches] : *old.Releases) {
      auto& channel = tree[branch].emplace()["stable"].emplace();
      if (!arches) continue;
      for (auto& [arch, bits] : *arches) {
        auto& bitLevel = channel[arch].emplace();
        if (!bits) continue;
        for (auto& [bit, oses] : *bits) {
          auto& osLevel = bitLevel[bit].emplace();
          if (!oses) continue;
          for (auto& [os, release] : *oses) {
            Release& r = osLevel[os] = std::move(release);
            r.ChannelHint = "stable";
          }
        }
      }
    }
  }
  std::string name(firstNonEmpty({old.Product, defaultProduct}));
  if (name.empty()) name = "Product";
  MultiManifest m;
  m.Vendor = std::move(old.Vendor);
  m.UpdatedAt = json::Instant::nowUTC();
  m.DefaultProduct = name;
  ProductManifest p;
  p.Product = name;
  p.DefaultBranch = std::move(old.DefaultBranch);
  p.DefaultChannel = "stable";
  p.Releases = std::move(tree);
  m.Products.emplace().emplace(std::move(name), std::move(p));
  return m;
}

}  // namespace

Result Store::loadIfExists() {
  auto revision = backend_->loadRevision();
  if (!revision) return std::unexpected(std::move(revision.error()));
  // Every branch of the loaded state is at the stored revision.
  const auto take = [this, at = *revision](Snapshot&& s) {
    s.revision = at;
    stampRevision(s, nullptr);
    publish(std::make_shared<const Snapshot>(std::move(s)));
  };
  auto bytes = readFile(path_);
  if (!bytes) {
    if (bytes.error().kind == Error::Kind::NotFound) return {};
    return std::unexpected(std::move(bytes.error()));
  }
  auto invalid = [](const std::string& why) {
    return error::fail(Error::Kind::Invalid, "invalid manifest json: " + why);
  };
  auto doc = json::parseWhole(*bytes);
  if (!doc) return invalid(doc.error().message);
  const json::Value root = doc->root();

  MultiManifest current;
  json::Decoder asCurrent(false);
  if (read(asCurrent, root, current, "") && current.Products) {
    take(Snapshot::fromManifest(std::move(current)));
    return {};
  }
  // A file that names its products is in the current layout even when a value in it is
  // damaged; converting it as an older layout would drop its products at the first change.
  if (asCurrent.failed() && hasMember(root, kProductsKey)) return invalid(asCurrent.error());

  ChannelLayout channelLayout;
  json::Decoder asChannel(false);
  if (read(asChannel, root, channelLayout, "") && channelLayout.Releases) {
    take(Snapshot::fromManifest(fromChannelLayout(std::move(channelLayout))));
    return {};
  }

  OldestLayout oldest;
  json::Decoder asOldest(false);
  if (!read(asOldest, root, oldest, "")) return invalid(asOldest.error());
  // Reading a channel-layout file as the oldest layout puts each os level where a release
  // belongs and skips its releases as unknown members. Such a file failed the channel layout
  // only through a damaged value; refuse it rather than lose its releases.
  if (asChannel.failed() && oldestReadingDropsReleases(root)) return invalid(asChannel.error());

  const std::string defaultProduct = snapshot()->DefaultProduct;
  take(Snapshot::fromManifest(fromOldestLayout(std::move(oldest), defaultProduct)));
  return {};
}

}  // namespace store
