/*
 * Converts between bytes and Base64 text with one shared encoder and one shared decoder, which the
 * public functions call with their choice of alphabet, padding and strictness. Padding is dealt
 * with before the shared decoder runs, so any '=' that reaches it is a foreign character. The
 * decoding tables are built at compile time from the same alphabets the encoder uses.
 */
#include "codec/base64.h"

#include <array>
#include <cstdint>

namespace codec {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four characters, so 4 bytes reserve 8, enough for the padded
  // form.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte makes two characters and two make three, the missing low bits being zero
    // as the canonical decoder demands: "M" gives "TQ==".
    const uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

using Table = std::array<int8_t, 256>;

constexpr Table decodeTable(std::string_view alphabet) {
  Table t{};
  // Zero cannot mark a foreign character, since it is the value of 'A'.
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr Table kStandardTable = decodeTable(kStandard);
constexpr Table kURLTable = decodeTable(kURL);

// Decodes text without padding; canonical also refuses set unused bits.
std::optional<std::string> decode(std::string_view text, const Table& table, bool canonical) {
  // A single leftover character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // At most 12 bits are pending here; the mask discards bits of bytes already written.
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Four bits are left over after a final pair of characters, two after a final three, none after
  // a full group. "TR==" leaves 0001 and is refused here, though decodeBase64 reads it as "M".
  if (canonical && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::string base64urlUnpadded(std::string_view bytes) { return encode(bytes, kURL, false); }

std::optional<std::string> decodeBase64(std::string_view text) {
  // Padding is removed only where it completes a group of four, so "TQ=" keeps its '=' and fails
  // in decode.
  if (text.size() % 4 == 0 && text.ends_with('=')) {
    text.remove_suffix(text.ends_with("==") ? 2 : 1);
  }
  return decode(text, kStandardTable, false);
}

std::optional<std::string> decodeBase64Canonical(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.ends_with('=')) text.remove_suffix(text.ends_with("==") ? 2 : 1);
  return decode(text, kStandardTable, true);
}

std::optional<std::string> decodeBase64urlCanonical(std::string_view text) {
  return decode(text, kURLTable, true);
}

}  // namespace codec
