/*
 * Turns records into etcd keys and keys back into records. The builders put a kind's directory
 * after the prefix and encode each text by itself; parse strips the prefix, picks the kind by its
 * directory and accepts it only with the right number of parts. Both directions rest on
 * encodeComponent and decodeComponent being exact inverses, so a change to one needs the same
 * change in the other, and stored keys would no longer be found. rangeEnd is the upper bound that
 * goes with the prefix functions when a whole group is read or deleted.
 */
#include "store/etcd/layout.h"

#include <algorithm>
#include <charconv>

#include "codec/base64.h"

namespace etcd {
namespace {

constexpr std::string_view kManifest = "manifest";
constexpr std::string_view kProducts = "products/";
constexpr std::string_view kReleases = "releases/";
constexpr std::string_view kLevels = "levels/";
constexpr std::string_view kWrites = "writes/";
constexpr std::string_view kRemembered = "remembered/";
constexpr std::string_view kHistory = "history/";
// Wide enough for every int64_t, whose largest value has 19 digits.
constexpr size_t kSeqDigits = 20;
constexpr std::string_view kRollouts = "rollouts/";

bool plainByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool plain(std::string_view text) {
  // An empty text is not plain, so it is written as a lone '~' and no key ever holds an empty
  // component.
  if (text.empty()) return false;
  for (char c : text)
    if (!plainByte(c)) return false;
  return true;
}

void appendComponents(std::string& key, std::string_view first,
                      std::initializer_list<std::string_view> rest) {
  key += encodeComponent(first);
  for (auto text : rest) {
    key += '/';
    key += encodeComponent(text);
  }
}

// Splits on '/' and decodes each part; none when a part does not decode.
std::optional<std::vector<std::string>> splitComponents(std::string_view rest) {
  std::vector<std::string> out;
  // Runs at least once: an empty rest is one empty part, which does not decode. A doubled or
  // trailing slash therefore refuses the whole key.
  while (true) {
    size_t slash = rest.find('/');
    auto text = decodeComponent(rest.substr(0, slash));
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
    if (slash == std::string_view::npos) return out;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string encodeComponent(std::string_view text) {
  // '~' is not a plain byte, so a text that begins with it is encoded too and cannot be taken for
  // an encoded one. For example "a b" becomes "~YSBi".
  if (plain(text)) return std::string(text);
  std::string component(1, '~');
  component += codec::base64urlUnpadded(text);
  return component;
}

std::optional<std::string> decodeComponent(std::string_view component) {
  if (plain(component)) return std::string(component);
  if (!component.starts_with('~')) return std::nullopt;
  // "~YQ" would decode to "a", but that text is only ever written as "a", so such a component is
  // refused below.
  auto text = codec::decodeBase64urlCanonical(component.substr(1));
  // A text that could stand plain has only its plain form.
  if (!text || plain(*text)) return std::nullopt;
  return text;
}

std::string Layout::manifestKey() const { return prefix_ + std::string(kManifest); }

std::string Layout::productKey(std::string_view product) const {
  return productsPrefix() + encodeComponent(product);
}

std::string Layout::slotKey(const Slot& s) const {
  std::string key = slotsPrefix();
  // The order of the six texts is the order in which parse fills a Slot; rolloutKey uses the same
  // one.
  appendComponents(key, s.product, {s.branch, s.channel, s.arch, s.bit, s.os});
  return key;
}

std::string Layout::levelKey(const Level& level) const {
  std::string key = prefix_ + std::string(kLevels) + encodeComponent(level.product);
  for (const auto& text : level.path) {
    key += '/';
    key += encodeComponent(text);
  }
  return key;
}

std::string Layout::writeKey(std::string_view id) const {
  return prefix_ + std::string(kWrites) + encodeComponent(id);
}

std::string Layout::rememberedKey(std::string_view digest) const {
  return rememberedPrefix() + encodeComponent(digest);
}
std::string Layout::rememberedPrefix() const { return prefix_ + std::string(kRemembered); }

std::string Layout::historyKey(int64_t seq) const {
  std::string digits = std::to_string(seq);
  // Pads on the left with zeros: 42 becomes eighteen zeros and "42". The min keeps the unsigned
  // subtraction from wrapping.
  return historyPrefix() + std::string(kSeqDigits - std::min(kSeqDigits, digits.size()), '0') +
         digits;
}
std::string Layout::historyPrefix() const { return prefix_ + std::string(kHistory); }
std::string Layout::rolloutKey(const Slot& s) const {
  std::string key = rolloutsPrefix();
  appendComponents(key, s.product, {s.branch, s.channel, s.arch, s.bit, s.os});
  return key;
}
std::string Layout::rolloutsPrefix() const { return prefix_ + std::string(kRollouts); }

std::string Layout::productsPrefix() const { return prefix_ + std::string(kProducts); }
std::string Layout::slotsPrefix() const { return prefix_ + std::string(kReleases); }

std::string Layout::slotsPrefix(std::string_view product) const {
  return slotsPrefix() + encodeComponent(product) + '/';
}

std::string Layout::levelsPrefix(std::string_view product) const {
  return prefix_ + std::string(kLevels) + encodeComponent(product) + '/';
}

std::optional<Key> Layout::parse(std::string_view key) const {
  if (!key.starts_with(prefix_)) return std::nullopt;
  key.remove_prefix(prefix_.size());
  if (key == kManifest) return ManifestKey{};
  // Without a slash find gives npos, and npos + 1 is 0, so kind is empty. The import's marker,
  // "import" right under the prefix, ends here and names no record.
  auto kind = key.substr(0, key.find('/') + 1);
  if (kind.empty()) return std::nullopt;
  // Read without the component decoder, because a history key is held to its exact width.
  if (kind == kHistory) {
    const std::string_view digits = key.substr(kind.size());
    int64_t seq = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
    // Only the form historyKey writes is taken: "42" without its zeros, a sign, a trailing byte or
    // a value below 1 names nothing, so one seq has one key.
    if (digits.size() != kSeqDigits || ec != std::errc() || end != digits.data() + digits.size() ||
        seq < 1)
      return std::nullopt;
    return HistoryKey{seq};
  }
  auto parts = splitComponents(key.substr(kind.size()));
  if (!parts) return std::nullopt;
  auto& p = *parts;
  if (kind == kProducts && p.size() == 1) return ProductKey{std::move(p[0])};
  if (kind == kWrites && p.size() == 1) return WriteKey{std::move(p[0])};
  if (kind == kRemembered && p.size() == 1) return RememberedKey{std::move(p[0])};
  if (kind == kReleases && p.size() == 6)
    return Slot{std::move(p[0]), std::move(p[1]), std::move(p[2]),
                std::move(p[3]), std::move(p[4]), std::move(p[5])};
  if (kind == kRollouts && p.size() == 6)
    return RolloutKey{Slot{std::move(p[0]), std::move(p[1]), std::move(p[2]), std::move(p[3]),
                           std::move(p[4]), std::move(p[5])}};
  // The product and 1 to 4 texts of path make 2 to 5 parts. A sixth would be a release slot, which
  // has its own directory.
  if (kind == kLevels && p.size() >= 2 && p.size() <= 5) {
    Level level{std::move(p[0]), {}};
    level.path.assign(std::make_move_iterator(p.begin() + 1), std::make_move_iterator(p.end()));
    return level;
  }
  return std::nullopt;
}

std::string rangeEnd(std::string_view prefix) {
  // For "/manifest-agent/" the last byte '/' is raised to '0', which gives "/manifest-agent0", the
  // first key after all that start with the prefix.
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
  // Built with a count, since a string made from the literal "\0" would be empty and lose the
  // byte.
  if (end.empty()) return std::string(1, '\0');
  end.back() = char(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

}  // namespace etcd
