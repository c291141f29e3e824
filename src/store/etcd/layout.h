// Where the shared manifest lives in etcd: one key per record that changes on its own.
//
//   <prefix>manifest                              vendor, default product, updated_at
//   <prefix>products/<P>                          one product's own fields
//   <prefix>releases/<P>/<B>/<C>/<A>/<Bit>/<OS>   one release slot
//   <prefix>levels/<P>/<B>[/<C>[/<A>[/<Bit>]]]    a level of a product's tree that is null or
//                                                 empty, and so has no slot below it
//   <prefix>writes/<id>                           written by the one transaction it names, so
//                                                 that its writer can learn whether it landed
//                                                 when the answer was lost; no part of the state
//   <prefix>remembered/<digest>                   a write request remembered by its
//                                                 idempotency key, {"fingerprint","at"}, kept
//                                                 by a lease
//   <prefix>history/<seq>                         with the history on, one entry of it (seq in
//                                                 20 decimal digits, so that keys sort by it)
//   <prefix>rollouts/<P>/<B>/<C>/<A>/<Bit>/<OS>   one slot's rollout
//
// Every change rewrites the manifest key (updated_at), so its mod_revision is the revision a
// writer compares. Each text component is encoded on its own: a non-empty text made only of
// A-Z a-z 0-9 '.' '_' '-' stands as it is; any other (empty, blanks, slashes, bytes >= 0x80)
// is '~' and its URL-safe base64 without padding. An encoded component never holds '/', so
// "<prefix>releases/<P>/" catches exactly product P's slots and no product whose name starts
// with P; and each text has one encoding, so equal keys mean equal records. An encoded
// component is at most 4/3 of its text plus one byte.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace etcd {

inline constexpr std::string_view kDefaultPrefix = "/manifest-agent/";

// One text of a key: encoded, and back (none for a component no text encodes to).
std::string encodeComponent(std::string_view text);
std::optional<std::string> decodeComponent(std::string_view component);

// Where one release sits in the tree.
struct Slot {
  std::string product, branch, channel, arch, bit, os;
  bool operator==(const Slot&) const = default;
};

// A level of one product's tree: the branch and 0 to 3 of channel, arch and bit below it.
struct Level {
  std::string product;
  std::vector<std::string> path;  // branch first; 1 to 4 texts
  bool operator==(const Level&) const = default;
};

struct ManifestKey {
  bool operator==(const ManifestKey&) const = default;
};
struct ProductKey {
  std::string product;
  bool operator==(const ProductKey&) const = default;
};
struct WriteKey {
  std::string id;
  bool operator==(const WriteKey&) const = default;
};
struct RememberedKey {
  std::string digest;
  bool operator==(const RememberedKey&) const = default;
};
struct RolloutKey {
  Slot slot;
  bool operator==(const RolloutKey&) const = default;
};
struct HistoryKey {
  int64_t seq = 0;
  bool operator==(const HistoryKey&) const = default;
};
using Key = std::variant<ManifestKey, ProductKey, Slot, Level, WriteKey, RememberedKey, RolloutKey,
                         HistoryKey>;

// The keys of one prefix. The prefix is used as given ("" is allowed); it should end with '/'
// so that it is not a prefix of another service's prefix. With historyKeep, the state has a
// change history, historyKeep entries per subject, under history/.
class Layout {
 public:
  explicit Layout(std::string prefix = std::string(kDefaultPrefix),
                  std::optional<size_t> historyKeep = std::nullopt)
      : prefix_(std::move(prefix)), historyKeep_(historyKeep) {}

  const std::string& prefix() const { return prefix_; }
  const std::optional<size_t>& historyKeep() const { return historyKeep_; }

  std::string manifestKey() const;
  std::string productKey(std::string_view product) const;
  std::string slotKey(const Slot& slot) const;
  std::string levelKey(const Level& level) const;
  std::string writeKey(std::string_view id) const;
  std::string rememberedKey(std::string_view digest) const;
  std::string rememberedPrefix() const;
  std::string historyKey(int64_t seq) const;
  std::string historyPrefix() const;
  std::string rolloutKey(const Slot& slot) const;
  std::string rolloutsPrefix() const;

  // Key prefixes for ranges (pair with rangeEnd): every product record; every slot; one
  // product's slots; one product's levels.
  std::string productsPrefix() const;
  std::string slotsPrefix() const;
  std::string slotsPrefix(std::string_view product) const;
  std::string levelsPrefix(std::string_view product) const;

  // What a key under the prefix names; none for a key outside the prefix or of no known form.
  std::optional<Key> parse(std::string_view key) const;

 private:
  std::string prefix_;
  std::optional<size_t> historyKeep_;
};

// The range_end that makes [key, rangeEnd) every key starting with prefix: the prefix with its
// last byte below 0xff raised by one and what follows dropped; "\0" (every key) when the
// prefix is empty or all 0xff.
std::string rangeEnd(std::string_view prefix);

}  // namespace etcd
