// Structured header field dictionaries (RFC 8941): the form of Signature-Input, Signature and
// Content-Digest. Parsing is strict and total: any input gives a dictionary or an error
// text, never a crash. Serialising writes the canonical form, which is what a signature base
// holds for its parameters.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.h"

namespace sign::sf {

struct BareItem {
  enum class Kind { Integer, Decimal, String, Token, Bytes, Boolean };
  Kind kind = Kind::Integer;
  int64_t number = 0;  // an integer; a decimal in thousandths; a boolean as 0 or 1
  std::string text;    // a string, a token, or the decoded bytes of a byte sequence

  bool operator==(const BareItem&) const = default;
};

// Parameters and dictionary members keep their order; a key given twice keeps its first
// place and its last value.
using Parameters = std::vector<std::pair<std::string, BareItem>>;

struct Item {
  BareItem value;
  Parameters params;

  bool operator==(const Item&) const = default;
};

// A dictionary member: an item, or an inner list of items (isList), each with parameters.
struct Member {
  bool isList = false;
  BareItem value;           // when !isList
  std::vector<Item> items;  // when isList
  Parameters params;

  bool operator==(const Member&) const = default;
};

using Dictionary = std::vector<std::pair<std::string, Member>>;

// Parses a field value (several field lines already joined with ", ") as a dictionary. An
// empty value is an empty dictionary.
[[nodiscard]] error::Result<Dictionary> parseDictionary(std::string_view text);

// The member of key, or nullptr.
const Member* find(const Dictionary& dict, std::string_view key);
// The parameter of key, or nullptr.
const BareItem* find(const Parameters& params, std::string_view key);

// Canonical serialisations. Values must be valid for their kind (keys, tokens and strings of
// the allowed characters); what the parser returns always is.
void appendBareItem(std::string& out, const BareItem& item);
void appendParameters(std::string& out, const Parameters& params);
void appendInnerList(std::string& out, const std::vector<Item>& items, const Parameters& params);
std::string serialize(const Dictionary& dict);

// Builders for the kinds a signature uses.
BareItem integer(int64_t n);
BareItem string(std::string s);
BareItem bytes(std::string b);

}  // namespace sign::sf
