// A branch kept as the text the manifest file holds for it, in place of its records: about
// as many bytes as the records take, so that a large manifest is held once, not twice. An
// index of its releases' places in the text answers look-ups without the records; a change
// reads the branch back into records (Draft), and the next write makes its text again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "json/writer.h"
#include "store/records.h"
#include "store/snapshot.h"

namespace store {

// Nesting depth of a branch's value in the file: the top object, "products", the product,
// "releases".
inline constexpr size_t kBranchDepth = 4;

struct BranchText {
  std::string text;  // the branch's value, indented as at kBranchDepth in the file
  // Where each release of the branch stands in text, ordered by its slot (channel, arch,
  // bit, os, each compared by bytes).
  struct Entry {
    uint32_t keyAt, textAt, textSize;
    uint8_t keySize[4];
  };
  std::vector<Entry> index;
  std::string keys;  // the slots' four texts of every entry, one after the other

  // The text of the release in that slot, empty when there is none.
  std::string_view find(std::string_view channel, std::string_view arch, std::string_view bit,
                        std::string_view os) const;
};

// The text and index of a branch's records, as the file writes them.
std::shared_ptr<const BranchText> makeBranchText(const std::optional<ChannelLevel>& channels);

// The records of a branch kept as text.
error::Result<std::optional<ChannelLevel>> readBranchText(const BranchText& t);

// The branch's records: its own, or read from its text into decoded.
const std::optional<ChannelLevel>& recordsOf(const BranchNode& b,
                                             std::optional<ChannelLevel>& decoded);

// Makes a branch no reader has seen yet keep its text in place of its records.
void keepAsText(const BranchNode& b);

// Calls f with every branch of s that previous does not share (all when previous is null):
// those no reader has seen yet.
template <class F>
void eachNewBranch(const Snapshot& s, const Snapshot* previous, F&& f) {
  for (const auto& [name, product] : s.products) {
    const ProductNode* old = nullptr;
    if (previous != nullptr)
      if (auto it = previous->products.find(name); it != previous->products.end())
        old = it->second.get();
    if (old == product.get()) continue;  // shared, and so are its branches
    for (const auto& [branchName, branch] : product->branches) {
      if (old != nullptr)
        if (auto it = old->branches.find(branchName);
            it != old->branches.end() && it->second == branch)
          continue;
      f(*branch);
    }
  }
}

// For a storage: keeps the branches of each state it writes as text, and gives the memory of
// the records they were read back into to the system once they come to a few branches of a
// large manifest (freed among the texts kept since, it would stay with the process).
class TextKeeper {
 public:
  // The branches of next that previous does not share, before the store publishes next.
  void keepNew(const Snapshot& next, const Snapshot* previous);

 private:
  static constexpr uint64_t kTrimAfter = 1 << 20;
  uint64_t sinceTrim_ = 0;  // bytes of the branches kept as text since then
};

// Appends JSON text without the blanks and line breaks between its tokens: the compact form
// of what an indented writer wrote.
void appendCompact(std::string& out, std::string_view indented);

// The branch's value written by w, from its text when it has one.
void writeBranch(json::Writer& w, const BranchNode& b);

// The slot's release as the compact writer writes it (from its text in a branch kept as
// text: the same bytes); empty when the slot holds none.
std::string releaseJSON(const Snapshot::Slot& slot);
// The slot's release, read from its text in a branch kept as text; none when it holds none.
std::optional<Release> releaseOf(const Snapshot::Slot& slot);

}  // namespace store
