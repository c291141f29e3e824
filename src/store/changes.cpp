#include "store/changes.h"

#include <type_traits>

#include "store/text.h"

namespace store {
namespace {

template <class M>
M& level(std::optional<M>& slot) {
  return slot ? *slot : slot.emplace();
}

Result refuse(std::string message) { return error::fail(Error::Kind::Refused, std::move(message)); }

}  // namespace

Result Draft::apply(const Change& change) {
  return std::visit(
      [this](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        Result r = apply(c);
        // A change of rollouts alone leaves the manifest, and its time, as they were.
        if (r && !std::is_same_v<C, Stage> && !std::is_same_v<C, SetRollout>)
          manifestTouched_ = true;
        return r;
      },
      change);
}

// Puts node under key (replacing the entry at it, unless it is the end) and marks it the
// draft's own.
template <class Node>
Node& Draft::adopt(TextMap<std::shared_ptr<const Node>>& map,
                   typename TextMap<std::shared_ptr<const Node>>::iterator it, std::string_view key,
                   std::shared_ptr<Node> node) {
  Node& n = *node;
  own_.insert(&n);
  if (it == map.end())
    map.emplace(std::string(key), std::move(node));
  else
    it->second = std::move(node);
  return n;
}

// The entry at it when the draft made it (and may change it); null otherwise.
template <class Node>
Node* Draft::owned(const TextMap<std::shared_ptr<const Node>>& map,
                   typename TextMap<std::shared_ptr<const Node>>::const_iterator it) const {
  if (it == map.end() || !own_.contains(it->second.get())) return nullptr;
  return const_cast<Node*>(it->second.get());
}

ProductNode& Draft::ensureProduct(std::string_view name, std::string_view channel) {
  auto it = next_.products.find(name);
  if (ProductNode* p = owned(next_.products, it)) return *p;
  if (it != next_.products.end() && it->second->hasRecord)
    return adopt(next_.products, it, name, std::make_shared<ProductNode>(*it->second));
  auto fresh = std::make_shared<ProductNode>();
  fresh->Product = std::string(name);
  fresh->DefaultChannel = std::string(channel);
  if (next_.DefaultProduct.empty()) next_.DefaultProduct = std::string(name);
  return adopt(next_.products, it, name, std::move(fresh));
}

BranchNode& Draft::branch(ProductNode& p, std::string_view name) {
  p.hasReleases = true;
  auto it = p.branches.find(name);
  if (BranchNode* b = owned(p.branches, it)) return *b;
  auto fresh = it == p.branches.end() ? std::make_shared<BranchNode>()
                                      : std::make_shared<BranchNode>(*it->second);
  touched_.push_back(fresh.get());
  return adopt(p.branches, it, name, std::move(fresh));
}

Result Draft::apply(const Publish& c) {
  const PublishRequest& req = c.request;
  if (auto r = validateTuple(req.Branch, req.Channel, req.Arch, req.Bit, req.OS); !r) return r;
  if (auto r = validateRelease(req.Release); !r) return r;
  std::string name(trimSpace(req.Product));
  if (name.empty()) name = next_.DefaultProduct;
  if (name.empty()) return refuse("product required (none configured as default)");
  BranchNode& b = branch(ensureProduct(name, "stable"), req.Branch);
  auto& bits = level(level(level(b.channels)[req.Channel])[req.Arch]);
  Release& slot = level(bits[req.Bit])[req.OS];
  slot = req.Release;
  slot.ChannelHint = req.Channel;
  endRollout({name, req.Branch, req.Channel, req.Arch, req.Bit, req.OS});
  return {};
}

Result Draft::setDefaults(std::string_view name, std::string_view branch,
                          std::string_view channel) {
  ProductNode& p = ensureProduct(name, firstNonEmpty({channel, "stable"}));
  if (!branch.empty()) p.DefaultBranch = std::string(branch);
  if (!channel.empty()) p.DefaultChannel = std::string(channel);
  return {};
}

Result Draft::apply(const UpsertProduct& c) {
  if (isBlank(c.name)) return refuse("product name required");
  if (!c.defaultChannel.empty() && !contains(validChannels, c.defaultChannel))
    return refuse("invalid default_channel: " + c.defaultChannel);
  return setDefaults(c.name, c.defaultBranch, c.defaultChannel);
}

Result Draft::apply(const ConfigureProduct& c) {
  if (!c.defaultChannel.empty() && !contains(validChannels, c.defaultChannel))
    return refuse("invalid default_channel");
  return setDefaults(c.name, c.defaultBranch, c.defaultChannel);
}

Result Draft::apply(const ConfigureManifest& c) {
  if (!isBlank(c.vendor)) next_.Vendor = c.vendor;
  if (!isBlank(c.defaultProduct) && next_.products.contains(c.defaultProduct))
    next_.DefaultProduct = c.defaultProduct;
  return {};
}

Snapshot Draft::finish(json::Instant now) {
  for (BranchNode* b : touched_) refresh(*b);
  touched_.clear();
  own_.clear();
  rolloutsOwned_ = false;
  if (manifestTouched_) next_.UpdatedAt = now;
  manifestTouched_ = false;
  return std::move(next_);
}

}  // namespace store
