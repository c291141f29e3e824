/*
 * Builds the next snapshot from a batch of changes. Each change goes through apply, which
 * validates it, edits next_ and, with the history on, records the subject before and after. Nodes
 * of the starting state are shared, so a product or branch is copied or newly made on its first
 * edit and remembered in own_; later edits in the batch reuse it. finish comes last: it refreshes
 * the edited branches, numbers and stamps the recorded entries, and moves the snapshot out.
 */
#include "store/changes.h"

#include <algorithm>
#include <optional>
#include <type_traits>

#include "store/branch_text.h"
#include "store/text.h"

namespace store {
namespace {

// Gives the value in slot, creating an empty one first when there is none, so that a path of
// nested optional maps can be written in one go.
template <class M>
M& level(std::optional<M>& slot) {
  return slot ? *slot : slot.emplace();
}

Result refuse(std::string message) { return error::fail(Error::Kind::Refused, std::move(message)); }

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The product a change of a slot lands in: trimmed, and empty for the default one.
std::string slotProduct(std::string_view product, const Snapshot& s) {
  // Still empty when no default is set either; callers that place a release refuse that.
  std::string name(trimSpace(product));
  return name.empty() ? s.DefaultProduct : name;
}

// What a change records in the history, before it is applied: its subject, one line per kind
// of change.
HistoryEntry startOf(const Change& change, const Snapshot& s) {
  using Slot = std::array<std::string_view, 5>;
  const std::string_view action = kindOf(change);
  auto ofSlot = [&](std::string_view actor, std::string_view product, const Slot& slot) {
    return startEntry(action, actor, s, slotProduct(product, s), &slot);
  };
  auto ofRequest = [&](std::string_view actor, const PublishRequest& q) {
    return ofSlot(actor, q.Product, {q.Branch, q.Channel, q.Arch, q.Bit, q.OS});
  };
  // Each alternative needs its lambda here: a kind of change added to Change without one does not
  // compile.
  return std::visit(
      Overloaded{
          [&](const Publish& c) { return ofRequest(c.actor, c.request); },
          [&](const UpsertProduct& c) { return startEntry(action, c.actor, s, c.name, nullptr); },
          [&](const ConfigureProduct& c) {
            return startEntry(action, c.actor, s, c.name, nullptr);
          },
          [&](const ConfigureManifest& c) { return startEntry(action, c.actor, s, "", nullptr); },
          [&](const Stage& c) { return ofRequest(c.actor, c.request); },
          [&](const SetRollout& c) {
            return ofSlot(c.actor, c.product, {c.branch, c.channel, c.arch, c.bit, c.os});
          },
          [&](const Rollback& c) {
            return ofSlot(c.actor, c.product, {c.branch, c.channel, c.arch, c.bit, c.os});
          },
      },
      change);
}

}  // namespace

// The entry is started before the edit because its `before` is read from next_, and finished after
// it for `after`. As next_ already holds the batch's earlier changes, a second change of one slot
// has the first one's result as its `before`. A refused change records nothing.
Result Draft::apply(const Change& change) {
  std::optional<HistoryEntry> entry;
  if (next_.history) entry = startOf(change, next_);
  // Only a rollback sets this; without the reset, a later change in the batch would carry the
  // rollback's `to`.
  restored_ = 0;
  Result r = std::visit(
      [this](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        // Overload resolution picks the function for C. A kind without its own overload would
        // convert back to Change and recurse without end.
        Result made = apply(c);
        // A change of rollouts alone leaves the manifest, and its time, as they were.
        if (made && !std::is_same_v<C, Stage> && !std::is_same_v<C, SetRollout>)
          manifestTouched_ = true;
        return made;
      },
      change);
  if (!r || !entry) return r;
  finishEntry(*entry, next_);
  entry->to = restored_;
  recorded_.push_back(std::move(*entry));
  return r;
}

// Puts node under key (replacing the entry at it, unless it is the end) and marks it the
// draft's own.
template <class Node>
Node& Draft::adopt(TextMap<std::shared_ptr<const Node>>& map,
                   typename TextMap<std::shared_ptr<const Node>>::iterator it, std::string_view key,
                   std::shared_ptr<Node> node) {
  // Taken before node is moved into the map; the map's shared ownership keeps the reference valid.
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
  // The cast is sound because nodes in own_ were created non-const; the map merely views them as
  // const.
  return const_cast<Node*>(it->second.get());
}

// Gives a product node the draft may edit: its own, a copy of one with a record, or else a new
// node that takes the key. channel counts only for a new node, so publishing to an existing
// product keeps its DefaultChannel. The first product made while no default is set becomes the
// default.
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

// p must already be the draft's own, as from ensureProduct, since it is edited in place.
BranchNode& Draft::branch(ProductNode& p, std::string_view name) {
  p.hasReleases = true;
  auto it = p.branches.find(name);
  if (BranchNode* b = owned(p.branches, it)) return *b;
  auto fresh = it == p.branches.end() ? std::make_shared<BranchNode>()
                                      : std::make_shared<BranchNode>(*it->second);
  if (fresh->text) {  // kept as text: read back into records; the next write makes its text
    fresh->records = readBranchText(*fresh->text).value();
    fresh->text.reset();
  }
  // Reached once per branch, as later calls return the owned node above; finish refreshes each one
  // listed.
  touched_.push_back(fresh.get());
  return adopt(p.branches, it, name, std::move(fresh));
}

Result Draft::apply(const Publish& c) {
  const PublishRequest& req = c.request;
  // Every check comes before place, so a refused publish leaves next_ as it was.
  if (auto r = validateTuple(req.Branch, req.Channel, req.Arch, req.Bit, req.OS); !r) return r;
  if (auto r = validateRelease(req.Release); !r) return r;
  const std::string name = slotProduct(req.Product, next_);
  if (name.empty()) return refuse("product required (none configured as default)");
  place(name, req.Branch, req.Channel, req.Arch, req.Bit, req.OS, req.Release);
  return {};
}

void Draft::place(std::string_view name, std::string_view branchName, std::string_view channel,
                  std::string_view arch, std::string_view bit, std::string_view os,
                  Release release) {
  BranchNode& b = branch(ensureProduct(name, "stable"), branchName);
  auto& bits = level(level(level(b.records)[std::string(channel)])[std::string(arch)]);
  Release& slot = level(bits[std::string(bit)])[std::string(os)];
  slot = std::move(release);
  // The slot's channel overrides whatever hint the release came with, also for one restored from
  // the history.
  slot.ChannelHint = std::string(channel);
  endRollout({std::string(name), std::string(branchName), std::string(channel), std::string(arch),
              std::string(bit), std::string(os)});
}

Result Draft::apply(const Rollback& c) {
  if (!next_.history) return refuse("the history is off");
  if (auto r = validateTuple(c.branch, c.channel, c.arch, c.bit, c.os); !r) return r;
  const std::string name = slotProduct(c.product, next_);
  if (name.empty()) return refuse("product required (none configured as default)");
  HistoryEntry slot;
  slot.product = name;
  slot.branch = c.branch;
  slot.channel = c.channel;
  slot.arch = c.arch;
  slot.bit = c.bit;
  slot.os = c.os;
  const auto current = releaseOf(next_.latest(name, c.branch, c.channel, c.arch, c.bit, c.os));
  // Entries of this batch join next_.history only in finish, so a rollback picks among those made
  // before the batch, while current does reflect the batch's earlier changes.
  auto restore = restoreOf(*next_.history, slot, c.to, current ? &*current : nullptr);
  if (!restore) return std::unexpected(std::move(restore.error()));
  place(name, c.branch, c.channel, c.arch, c.bit, c.os, std::move(restore->release));
  restored_ = restore->to;
  return {};
}

Result Draft::setDefaults(std::string_view name, std::string_view branch,
                          std::string_view channel) {
  // "stable" is used only when the product is new and no channel is given; empty arguments leave
  // an existing product's defaults alone.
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
  // A default product that does not exist is ignored rather than refused.
  if (!isBlank(c.defaultProduct) && next_.products.contains(c.defaultProduct))
    next_.DefaultProduct = c.defaultProduct;
  return {};
}

Snapshot Draft::finish(json::Instant now) {
  for (BranchNode* b : touched_) refresh(*b);
  touched_.clear();
  // From here the nodes belong to the snapshot handed out, so none may count as editable any more.
  own_.clear();
  rolloutsOwned_ = false;
  if (next_.history && !recorded_.empty()) {
    // A batch that touches the manifest stamps it with its entries' time: at start-up an
    // entry later than the manifest is one whose write did not land. A batch of rollout
    // changes alone leaves the manifest as it is (its entries are judged by the rollouts).
    now = batchStamp(now, next_);
    // Readers may share the current history, so the entries are appended to a copy.
    auto history = std::make_shared<History>(*next_.history);
    std::vector<EntryPtr> entries;
    // By revision, with lastSeq 6002 and revision 7, the first seq is max(6003, 7001) = 7001 and
    // the next 7002; if lastSeq is already 7002, it is 7003. Otherwise lastSeq 41 simply gives 42.
    const int64_t first = history->seqByRevision ? std::max(history->lastSeq + 1,
                                                            next_.revision * kSeqsPerRevision + 1)
                                                 : history->lastSeq + 1;
    for (HistoryEntry& e : recorded_) {
      e.seq = first + static_cast<int64_t>(entries.size());
      e.at = now;
      entries.push_back(std::make_shared<const HistoryEntry>(std::move(e)));
    }
    recorded_.clear();
    history->append(std::move(entries));
    next_.history = std::move(history);
  }
  // Holds the batch stamp when entries were recorded, else the caller's time.
  if (manifestTouched_) next_.UpdatedAt = now;
  manifestTouched_ = false;
  return std::move(next_);
}

}  // namespace store
