// Tokenizes with Boost.JSON's SAX parser into a flat array of nodes: each container is
// followed by its members (key node, then the value's subtree) or elements, and knows the
// index just past its subtree, so walking and skipping need no recursion.
#include "json/reader.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <limits>
#include <optional>

#include "codec/hex.h"
#include "json/utf8.h"

namespace json {

namespace {

namespace bj = boost::json;

bj::parse_options parseOptions() {
  bj::parse_options opt;
  opt.allow_invalid_utf8 = true;  // we substitute U+FFFD ourselves, byte by byte
  opt.max_depth = kMaxDepth;
  return opt;
}

// Builds the Document from the parser's events.
class Builder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit Builder(size_t inputSize) {
    doc.strings.reserve(inputSize);
    doc.nodes.reserve(inputSize / 8 + 1);
  }

  Document doc;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) { return open(Kind::Array); }
  bool on_array_end(std::size_t n, bj::error_code&) { return close(n); }
  bool on_object_begin(bj::error_code&) { return open(Kind::Object); }
  bool on_object_end(std::size_t n, bj::error_code&) { return close(n); }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) { return part(s); }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    return finish(s, Kind::String);
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return part(s); }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) { return finish(s, Kind::String); }

  bool on_number_part(bj::string_view s, bj::error_code&) { return part(s); }
  bool on_int64(int64_t, bj::string_view s, bj::error_code&) { return finish(s, Kind::Number); }
  bool on_uint64(uint64_t, bj::string_view s, bj::error_code&) { return finish(s, Kind::Number); }
  bool on_double(double, bj::string_view s, bj::error_code&) { return finish(s, Kind::Number); }

  bool on_bool(bool b, bj::error_code&) { return add(b ? Kind::True : Kind::False); }
  bool on_null(bj::error_code&) { return add(Kind::Null); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  uint32_t push(Kind k, uint32_t offset, uint32_t length) {
    const auto i = static_cast<uint32_t>(doc.nodes.size());
    doc.nodes.push_back({k, i + 1, 0, offset, length});
    return i;
  }
  bool add(Kind k) {
    push(k, 0, 0);
    return true;
  }
  bool open(Kind k) {
    open_.push_back(push(k, 0, 0));
    return true;
  }
  bool close(std::size_t n) {
    Document::Node& node = doc.nodes[open_.back()];
    open_.pop_back();
    node.count = static_cast<uint32_t>(n);
    node.next = static_cast<uint32_t>(doc.nodes.size());
    return true;
  }
  bool part(bj::string_view s) {
    if (!inText_) {
      textStart_ = doc.strings.size();
      inText_ = true;
    }
    doc.strings.append(s.data(), s.size());
    return true;
  }
  bool finish(bj::string_view s, Kind k) {
    part(s);
    inText_ = false;
    if (k == Kind::String) utf8::repair(doc.strings, textStart_);
    push(k, static_cast<uint32_t>(textStart_),
         static_cast<uint32_t>(doc.strings.size() - textStart_));
    return true;
  }

  std::vector<uint32_t> open_;  // indexes of the containers not yet closed
  bool inText_ = false;
  size_t textStart_ = 0;
};

// Accepts every event; used only to locate the byte at which a parse failed.
struct Probe {
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t, bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t, bj::error_code&) { return true; }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// The offset of the byte at which parsing input fails. The parser does not report it, so
// narrow it down: feed the input in blocks until one fails, then feed that block in smaller
// blocks after a fresh parser has taken everything before it, down to single bytes. Each
// level costs one pass over the prefix and at most 64 calls, also for deeply nested input.
size_t errorOffset(std::string_view input) {
  size_t start = 0;  // the failing byte is at or after start
  for (size_t block : {size_t{4096}, size_t{64}, size_t{1}}) {
    bj::basic_parser<Probe> p(parseOptions());
    bj::error_code ec;
    if (start > 0) p.write_some(true, input.data(), start, ec);
    size_t pos = start;
    while (!ec && pos < input.size()) {
      const size_t n = std::min(block, input.size() - pos);
      p.write_some(true, input.data() + pos, n, ec);
      if (!ec) pos += n;
    }
    if (!ec) return input.size();
    start = pos;
  }
  return start;
}

std::string describeByte(unsigned char c) {
  std::string s = "'";
  if (c == '\'' || c == '\\') {
    s += '\\';
    s += static_cast<char>(c);
  } else if (c >= 0x20 && c < 0x7f) {
    s += static_cast<char>(c);
  } else {
    s += "\\x";
    codec::appendHexByte(s, c);
  }
  s += '\'';
  return s;
}

constexpr std::string_view kWhiteSpace = " \t\n\r";

bool onlyWhiteSpace(std::string_view s) { return s.find_first_not_of(kWhiteSpace) == s.npos; }

// The code unit of the \uXXXX escape at s[at], or -1 when there is none.
int escapedUnit(std::string_view s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int h = codec::hexValue(s[i]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

bool isHigh(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The parser refuses an escaped surrogate that is not half of a pair. Rewrite each such
// escape as \ufffd before parsing; none when there is none. The rewrite keeps every byte's
// offset, so error offsets still point into input. A backslash outside a string ends the
// parse at that byte, so escapes are only ever looked for where the parser reads them.
std::optional<std::string> withoutLoneSurrogates(std::string_view input) {
  std::optional<std::string> out;
  size_t at = input.find('\\');
  while (at != std::string_view::npos) {
    const int unit = escapedUnit(input, at);
    size_t next = at + 2;  // past a two-byte escape, or a backslash the parser refuses
    if (unit >= 0) {
      next = at + 6;
      if (isHigh(unit) && isLow(escapedUnit(input, next))) {
        next += 6;
      } else if (isHigh(unit) || isLow(unit)) {
        if (!out) out.emplace(input);
        out->replace(at + 2, 4, "fffd");
      }
    }
    at = next < input.size() ? input.find('\\', next) : std::string_view::npos;
  }
  return out;
}

struct Parsed {
  Document doc;
  size_t end;  // offset just past the value (and some white space after it)
};

std::expected<Parsed, std::string> parseFirst(std::string_view input) {
  if (onlyWhiteSpace(input)) return std::unexpected(std::string("EOF"));
  // Node offsets are 32 bits; invalid UTF-8 can triple a string's size.
  if (input.size() > std::numeric_limits<uint32_t>::max() / 4)
    return std::unexpected(std::string("json: input too large"));
  const std::optional<std::string> rewritten = withoutLoneSurrogates(input);
  if (rewritten) input = *rewritten;

  bj::basic_parser<Builder> p(parseOptions(), input.size());
  bj::error_code ec;
  // One call with more=false: the parse stops at the end of the first value.
  const size_t end = p.write_some(false, input.data(), input.size(), ec);
  if (!ec) return Parsed{std::move(p.handler().doc), end};
  if (ec == bj::error::incomplete) return std::unexpected(std::string("unexpected EOF"));

  const size_t at = errorOffset(input);
  if (at >= input.size()) return std::unexpected(std::string("unexpected EOF"));
  std::string message =
      ec == bj::error::syntax
          ? "invalid character " + describeByte(static_cast<unsigned char>(input[at]))
          : ec.message();
  message += " at offset ";
  message += std::to_string(at);
  return std::unexpected(std::move(message));
}

}  // namespace

error::Result<Document> parse(std::string_view input) {
  auto parsed = parseFirst(input);
  if (!parsed) return error::fail(error::Kind::Invalid, std::move(parsed.error()));
  return std::move(parsed->doc);
}

error::Result<Document> parseWhole(std::string_view input) {
  auto parsed = parseFirst(input);
  if (!parsed) return error::fail(error::Kind::Invalid, std::move(parsed.error()));
  const size_t at = input.find_first_not_of(kWhiteSpace, parsed->end);
  if (at == std::string_view::npos) return std::move(parsed->doc);
  return error::fail(error::Kind::Invalid,
                     "invalid character " + describeByte(static_cast<unsigned char>(input[at])) +
                         " after top-level value at offset " + std::to_string(at));
}

// --- Value and its iterators -------------------------------------------------------------

Kind Value::kind() const { return doc_->nodes[index_].kind; }

std::string_view Value::text() const {
  const Document::Node& n = doc_->nodes[index_];
  if (n.kind != Kind::String && n.kind != Kind::Number) return {};
  return std::string_view(doc_->strings.data() + n.offset, n.length);
}

uint32_t Value::size() const {
  const Document::Node& n = doc_->nodes[index_];
  return n.kind == Kind::Object || n.kind == Kind::Array ? n.count : 0;
}

Value::Range<Value::MemberIterator> Value::members() const {
  const Document::Node& n = doc_->nodes[index_];
  if (n.kind != Kind::Object) return {MemberIterator(doc_, 0), MemberIterator(doc_, 0)};
  return {MemberIterator(doc_, index_ + 1), MemberIterator(doc_, n.next)};
}

Value::Range<Value::ElementIterator> Value::elements() const {
  const Document::Node& n = doc_->nodes[index_];
  if (n.kind != Kind::Array) return {ElementIterator(doc_, 0), ElementIterator(doc_, 0)};
  return {ElementIterator(doc_, index_ + 1), ElementIterator(doc_, n.next)};
}

std::string_view Value::kindName() const {
  switch (kind()) {
    case Kind::Null:
      return "null";
    case Kind::True:
    case Kind::False:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Object:
      return "object";
    case Kind::Array:
      return "array";
  }
  return "value";
}

Value::Member Value::MemberIterator::operator*() const {
  const Document::Node& k = doc_->nodes[index_];
  return {std::string_view(doc_->strings.data() + k.offset, k.length), Value(doc_, index_ + 1)};
}

Value::MemberIterator& Value::MemberIterator::operator++() {
  index_ = doc_->nodes[index_ + 1].next;
  return *this;
}

Value Value::ElementIterator::operator*() const { return Value(doc_, index_); }

Value::ElementIterator& Value::ElementIterator::operator++() {
  index_ = doc_->nodes[index_].next;
  return *this;
}

}  // namespace json
