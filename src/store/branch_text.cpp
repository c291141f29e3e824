#include "store/branch_text.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <tuple>

#include "json/reader.h"
#include "store/records_json.h"
#include "store/snapshot.h"

namespace store {
namespace {

using Slot = std::array<std::string_view, 4>;

Slot slotOf(const BranchText& t, const BranchText::Entry& e) {
  Slot s;
  size_t at = e.keyAt;
  for (size_t i = 0; i < 4; ++i) {
    s[i] = std::string_view(t.keys).substr(at, e.keySize[i]);
    at += e.keySize[i];
  }
  return s;
}

// Writes the branch as writeChannels does, noting where each release starts and ends.
class IndexedWriter {
 public:
  explicit IndexedWriter(BranchText& t) : t_(t), w_(t.text, true, kBranchDepth) {}

  void write(const std::optional<ChannelLevel>& channels) {
    level(channels, [&](const auto& arches) {
      level(arches, [&](const auto& bits) {
        level(bits, [&](const auto& oses) {
          if (!oses) return w_.null();
          w_.beginObject();
          for (const auto& [os, release] : *oses) {
            w_.key(os);
            slot_[3] = os;
            const size_t at = t_.text.size();
            store::write(w_, release);
            note(at, t_.text.size() - at);
          }
          w_.endObject();
        });
      });
    });
  }

 private:
  // One level of the tree: null when absent, else an object of each key's value; the key
  // stands in slot_ at the level's depth while its value is written.
  template <class M, class F>
  void level(const std::optional<M>& m, F&& each) {
    if (!m) return w_.null();
    w_.beginObject();
    for (const auto& [k, v] : *m) {
      w_.key(k);
      slot_[depth_] = k;
      ++depth_;
      each(v);
      --depth_;
    }
    w_.endObject();
  }

  void note(size_t at, size_t size) {
    BranchText::Entry e{};
    for (size_t i = 0; i < 4; ++i) {
      // A key this long is no accepted value, so no look-up asks for it.
      if (slot_[i].size() > std::numeric_limits<uint8_t>::max()) return;
      e.keySize[i] = static_cast<uint8_t>(slot_[i].size());
    }
    e.keyAt = static_cast<uint32_t>(t_.keys.size());
    e.textAt = static_cast<uint32_t>(at);
    e.textSize = static_cast<uint32_t>(size);
    for (std::string_view k : slot_) t_.keys.append(k);
    t_.index.push_back(e);
  }

  BranchText& t_;
  json::Writer w_;
  Slot slot_;
  size_t depth_ = 0;
};

}  // namespace

std::string_view BranchText::find(std::string_view channel, std::string_view arch,
                                  std::string_view bit, std::string_view os) const {
  const Slot want{channel, arch, bit, os};
  // The tree's maps keep their keys in byte order, so the entries are in the order of their
  // slots' texts compared one after the other.
  auto it = std::partition_point(index.begin(), index.end(),
                                 [&](const Entry& e) { return slotOf(*this, e) < want; });
  if (it == index.end() || slotOf(*this, *it) != want) return {};
  return std::string_view(text).substr(it->textAt, it->textSize);
}

std::shared_ptr<const BranchText> makeBranchText(const std::optional<ChannelLevel>& channels) {
  auto t = std::make_shared<BranchText>();
  IndexedWriter(*t).write(channels);
  t->text.shrink_to_fit();
  t->keys.shrink_to_fit();
  t->index.shrink_to_fit();
  return t;
}

error::Result<std::optional<ChannelLevel>> readBranchText(const BranchText& t) {
  auto doc = json::parseWhole(t.text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  std::optional<ChannelLevel> out;
  json::Decoder d(false);
  if (!readChannels(d, doc->root(), out, "")) return std::unexpected(d.result().error());
  return out;
}

const std::optional<ChannelLevel>& recordsOf(const BranchNode& b,
                                             std::optional<ChannelLevel>& decoded) {
  if (!b.text) return b.records;
  // The text was written from records by this process, so it reads back.
  decoded = readBranchText(*b.text).value();
  return decoded;
}

void keepAsText(const BranchNode& b) {
  if (b.text) return;
  b.text = makeBranchText(b.records);
  b.records.reset();
}

void TextKeeper::keepNew(const Snapshot& next, const Snapshot* previous) {
  eachNewBranch(next, previous, [this](const BranchNode& b) {
    keepAsText(b);
    sinceTrim_ += b.text->text.size();
  });
  if (sinceTrim_ >= kTrimAfter) {
    ::malloc_trim(0);
    sinceTrim_ = 0;
  }
}

void appendCompact(std::string& out, std::string_view indented) {
  const size_t start = out.size();
  out.resize(start + indented.size());
  char* w = out.data() + start;
  const char* p = indented.data();
  const char* end = p + indented.size();
  auto copy = [&](const char* to) {
    std::memcpy(w, p, static_cast<size_t>(to - p));
    w += to - p;
    p = to;
  };
  while (p < end) {
    const char c = *p++;
    if (c == ' ' || c == '\n') continue;
    *w++ = c;
    if (c != '"') continue;
    // A string: copied as it is through its closing quote, the first quote that does not
    // follow a backslash (an escape is a backslash and the byte after it).
    for (;;) {
      const auto* quote =
          static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
      if (quote == nullptr) {  // cut off: the rest as it is
        copy(end);
        break;
      }
      const auto* escape =
          static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(quote - p)));
      if (escape == nullptr) {
        copy(quote + 1);
        break;
      }
      copy(std::min(escape + 2, end));
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
}

void writeBranch(json::Writer& w, const BranchNode& b) {
  if (!b.text) return writeChannels(w, b.records);
  if (!w.indented()) {
    std::string compact;
    appendCompact(compact, b.text->text);
    return w.splice(compact);
  }
  std::optional<ChannelLevel> decoded;
  writeChannels(w, recordsOf(b, decoded));
}

std::string releaseJSON(const Snapshot::Slot& slot) {
  if (slot.record) return toJSON(*slot.record, false);
  std::string out;
  appendCompact(out, slot.text);
  return out;
}

std::optional<Release> releaseOf(const Snapshot::Slot& slot) {
  if (!slot) return std::nullopt;
  if (slot.record) return *slot.record;
  Release r;
  // The text was written from a record by this process, so it reads back.
  if (!fromJSON(slot.text, r, false)) return std::nullopt;
  return r;
}

}  // namespace store
