#include "sign/structured_field.h"

#include "sign/base64.h"

namespace sign::sf {
namespace {

BareItem make(BareItem::Kind kind, int64_t number, std::string text = {}) {
  BareItem out;
  out.kind = kind;
  out.number = number;
  out.text = std::move(text);
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLcAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool isAlpha(char c) { return isLcAlpha(c) || (c >= 'A' && c <= 'Z'); }
bool isKeyChar(char c) {
  return isLcAlpha(c) || isDigit(c) || c == '_' || c == '-' || c == '.' || c == '*';
}
// tchar of RFC 9110, with ':' and '/' that tokens also allow.
bool isTokenChar(char c) {
  return isAlpha(c) || isDigit(c) ||
         std::string_view("!#$%&'*+-.^_`|~:/").find(c) != std::string_view::npos;
}
bool isBase64Char(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '/' || c == '='; }

// A cursor over the field value; each parse step consumes what it reads or fails.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<Dictionary, std::string> dictionary() {
    skip(' ');
    Dictionary dict;
    while (!atEnd()) {
      auto key = this->key();
      if (!key) return std::unexpected(key.error());
      Member member;
      if (peek('=')) {
        ++pos_;
        auto parsed = peek('(') ? innerList() : item();
        if (!parsed) return std::unexpected(parsed.error());
        member = std::move(*parsed);
      } else {
        member.value = make(BareItem::Kind::Boolean, 1);
        auto params = parameters();
        if (!params) return std::unexpected(params.error());
        member.params = std::move(*params);
      }
      put(dict, std::move(*key), std::move(member));
      skipOWS();
      if (atEnd()) break;
      if (!peek(',')) return fail("expected ',' between members");
      ++pos_;
      skipOWS();
      if (atEnd()) return fail("trailing ','");
    }
    return dict;
  }

 private:
  template <typename T>
  static void put(std::vector<std::pair<std::string, T>>& list, std::string key, T value) {
    for (auto& [k, v] : list)
      if (k == key) {
        v = std::move(value);
        return;
      }
    list.emplace_back(std::move(key), std::move(value));
  }

  bool atEnd() const { return pos_ >= s_.size(); }
  bool peek(char c) const { return !atEnd() && s_[pos_] == c; }
  void skip(char c) {
    while (peek(c)) ++pos_;
  }
  void skipOWS() {
    while (peek(' ') || peek('\t')) ++pos_;
  }
  std::unexpected<std::string> fail(std::string what) const {
    return std::unexpected(what + " at offset " + std::to_string(pos_));
  }

  std::expected<std::string, std::string> key() {
    if (atEnd() || !(isLcAlpha(s_[pos_]) || s_[pos_] == '*')) return fail("expected a key");
    const size_t start = pos_;
    while (!atEnd() && isKeyChar(s_[pos_])) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  std::expected<Parameters, std::string> parameters() {
    Parameters params;
    while (peek(';')) {
      ++pos_;
      skip(' ');
      auto key = this->key();
      if (!key) return std::unexpected(key.error());
      BareItem value = make(BareItem::Kind::Boolean, 1);
      if (peek('=')) {
        ++pos_;
        auto parsed = bareItem();
        if (!parsed) return std::unexpected(parsed.error());
        value = std::move(*parsed);
      }
      put(params, std::move(*key), std::move(value));
    }
    return params;
  }

  std::expected<Member, std::string> item() {
    Member m;
    auto value = bareItem();
    if (!value) return std::unexpected(value.error());
    m.value = std::move(*value);
    auto params = parameters();
    if (!params) return std::unexpected(params.error());
    m.params = std::move(*params);
    return m;
  }

  std::expected<Member, std::string> innerList() {
    ++pos_;  // '('
    Member m;
    m.isList = true;
    for (;;) {
      skip(' ');
      if (atEnd()) return fail("unterminated inner list");
      if (peek(')')) {
        ++pos_;
        auto params = parameters();
        if (!params) return std::unexpected(params.error());
        m.params = std::move(*params);
        return m;
      }
      auto parsed = item();
      if (!parsed) return std::unexpected(parsed.error());
      m.items.push_back({std::move(parsed->value), std::move(parsed->params)});
      if (!peek(' ') && !peek(')')) return fail("expected ' ' or ')' in inner list");
    }
  }

  std::expected<BareItem, std::string> bareItem() {
    if (atEnd()) return fail("expected an item");
    const char c = s_[pos_];
    if (c == '-' || isDigit(c)) return number();
    if (c == '"') return quoted();
    if (c == ':') return byteSequence();
    if (c == '?') return boolean();
    if (isAlpha(c) || c == '*') return token();
    return fail("expected an item");
  }

  std::expected<BareItem, std::string> number() {
    int64_t sign = 1;
    if (peek('-')) {
      sign = -1;
      ++pos_;
    }
    if (atEnd() || !isDigit(s_[pos_])) return fail("expected a digit");
    int64_t whole = 0, fraction = 0;
    int wholeDigits = 0, fractionDigits = 0;
    bool decimal = false;
    for (; !atEnd(); ++pos_) {
      const char c = s_[pos_];
      if (isDigit(c)) {
        if (decimal) {
          if (++fractionDigits > 3) return fail("more than 3 fractional digits");
          fraction = fraction * 10 + (c - '0');
        } else {
          if (++wholeDigits > 15) return fail("integer of more than 15 digits");
          whole = whole * 10 + (c - '0');
        }
      } else if (c == '.' && !decimal) {
        if (wholeDigits > 12) return fail("decimal of more than 12 integer digits");
        decimal = true;
      } else {
        break;
      }
    }
    if (!decimal) return make(BareItem::Kind::Integer, sign * whole);
    if (fractionDigits == 0) return fail("decimal ends with '.'");
    for (int i = fractionDigits; i < 3; ++i) fraction *= 10;
    return make(BareItem::Kind::Decimal, sign * (whole * 1000 + fraction));
  }

  std::expected<BareItem, std::string> quoted() {
    ++pos_;  // '"'
    BareItem out = make(BareItem::Kind::String, 0);
    while (!atEnd()) {
      const char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (atEnd() || (s_[pos_] != '"' && s_[pos_] != '\\')) return fail("bad escape in string");
        out.text += s_[pos_++];
      } else if (c < 0x20 || c > 0x7E) {
        return fail("character outside printable ASCII in string");
      } else {
        out.text += c;
      }
    }
    return fail("unterminated string");
  }

  std::expected<BareItem, std::string> token() {
    const size_t start = pos_;
    while (!atEnd() && isTokenChar(s_[pos_])) ++pos_;
    return make(BareItem::Kind::Token, 0, std::string(s_.substr(start, pos_ - start)));
  }

  std::expected<BareItem, std::string> byteSequence() {
    const size_t start = ++pos_;
    while (!atEnd() && isBase64Char(s_[pos_])) ++pos_;
    if (!peek(':')) return fail("unterminated byte sequence");
    auto decoded = decodeBase64(s_.substr(start, pos_ - start));
    if (!decoded) return fail("bad base64 in byte sequence");
    ++pos_;
    return make(BareItem::Kind::Bytes, 0, std::move(*decoded));
  }

  std::expected<BareItem, std::string> boolean() {
    ++pos_;  // '?'
    if (peek('0') || peek('1')) return make(BareItem::Kind::Boolean, s_[pos_++] - '0');
    return fail("expected ?0 or ?1");
  }

  std::string_view s_;
  size_t pos_ = 0;
};

template <typename T>
const T* findIn(const std::vector<std::pair<std::string, T>>& list, std::string_view key) {
  for (const auto& [k, v] : list)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace

error::Result<Dictionary> parseDictionary(std::string_view text) {
  auto dict = Parser(text).dictionary();
  if (!dict) return error::fail(error::Kind::Invalid, std::move(dict.error()));
  return std::move(*dict);
}

const Member* find(const Dictionary& dict, std::string_view key) { return findIn(dict, key); }
const BareItem* find(const Parameters& params, std::string_view key) { return findIn(params, key); }

void appendBareItem(std::string& out, const BareItem& item) {
  switch (item.kind) {
    case BareItem::Kind::Integer:
      out += std::to_string(item.number);
      break;
    case BareItem::Kind::Decimal: {
      const int64_t n = item.number;
      if (n < 0) out += '-';
      const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
      out += std::to_string(magnitude / 1000);
      out += '.';
      std::string fraction = std::to_string(1000 + magnitude % 1000).substr(1);
      while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
      out += fraction;
      break;
    }
    case BareItem::Kind::String:
      out += '"';
      for (char c : item.text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
      break;
    case BareItem::Kind::Token:
      out += item.text;
      break;
    case BareItem::Kind::Bytes:
      out += ':';
      out += base64(item.text);
      out += ':';
      break;
    case BareItem::Kind::Boolean:
      out += item.number != 0 ? "?1" : "?0";
      break;
  }
}

void appendParameters(std::string& out, const Parameters& params) {
  for (const auto& [key, value] : params) {
    out += ';';
    out += key;
    if (value.kind == BareItem::Kind::Boolean && value.number != 0) continue;
    out += '=';
    appendBareItem(out, value);
  }
}

void appendInnerList(std::string& out, const std::vector<Item>& items, const Parameters& params) {
  out += '(';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    appendBareItem(out, items[i].value);
    appendParameters(out, items[i].params);
  }
  out += ')';
  appendParameters(out, params);
}

std::string serialize(const Dictionary& dict) {
  std::string out;
  for (const auto& [key, member] : dict) {
    if (!out.empty()) out += ", ";
    out += key;
    if (member.isList) {
      out += '=';
      appendInnerList(out, member.items, member.params);
      continue;
    }
    if (member.value.kind != BareItem::Kind::Boolean || member.value.number == 0) {
      out += '=';
      appendBareItem(out, member.value);
    }
    appendParameters(out, member.params);
  }
  return out;
}

BareItem integer(int64_t n) { return make(BareItem::Kind::Integer, n); }
BareItem string(std::string s) { return make(BareItem::Kind::String, 0, std::move(s)); }
BareItem bytes(std::string b) { return make(BareItem::Kind::Bytes, 0, std::move(b)); }

}  // namespace sign::sf
