// JSON reader: parses the first JSON value of a text into a compact tree (Document), which
// the record decoders (decode.h) walk.
//
// Strings are held with escapes resolved; invalid UTF-8 becomes U+FFFD, byte by byte, and
// the escape of a surrogate that is not part of a pair (\ud800 alone) becomes one U+FFFD.
// Numbers are held as the literal text, so that decoders apply their own range rules.
// Object members keep document order and duplicates.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

namespace json {

enum class Kind : uint8_t { Null, True, False, Number, String, Object, Array };

// Maximum nesting of arrays and objects; deeper input is an error.
inline constexpr int kMaxDepth = 1000;

class Document;

// A view of one value inside a Document. Cheap to copy; valid while the Document lives.
class Value {
 public:
  Kind kind() const;
  bool isNull() const { return kind() == Kind::Null; }
  // String: the decoded text. Number: the literal as written. Otherwise empty.
  std::string_view text() const;
  // Number of members (Object) or elements (Array).
  uint32_t size() const;

  struct Member;
  class MemberIterator;
  class ElementIterator;
  template <class It>
  struct Range {
    It b, e;
    It begin() const { return b; }
    It end() const { return e; }
  };
  // Members of an Object in document order (empty range for other kinds).
  Range<MemberIterator> members() const;
  // Elements of an Array in order (empty range for other kinds).
  Range<ElementIterator> elements() const;

  // The kind's name as used in messages: "null", "bool", "number", "string", "object", "array".
  std::string_view kindName() const;

 private:
  friend class Document;
  Value(const Document* d, uint32_t i) : doc_(d), index_(i) {}
  const Document* doc_;
  uint32_t index_;
};

struct Value::Member {
  std::string_view key;
  Value value;
};

class Value::MemberIterator {
 public:
  Member operator*() const;
  MemberIterator& operator++();
  bool operator==(const MemberIterator& o) const { return index_ == o.index_; }

 private:
  friend class Value;
  MemberIterator(const Document* d, uint32_t i) : doc_(d), index_(i) {}
  const Document* doc_;
  uint32_t index_;  // index of the key node
};

class Value::ElementIterator {
 public:
  Value operator*() const;
  ElementIterator& operator++();
  bool operator==(const ElementIterator& o) const { return index_ == o.index_; }

 private:
  friend class Value;
  ElementIterator(const Document* d, uint32_t i) : doc_(d), index_(i) {}
  const Document* doc_;
  uint32_t index_;
};

class Document {
 public:
  Value root() const { return Value(this, 0); }

  // One node per value and per object key, in document order.
  struct Node {
    Kind kind;
    uint32_t next;    // index of the node after this value's subtree
    uint32_t count;   // members or elements (containers)
    uint32_t offset;  // text in strings (strings, keys, numbers)
    uint32_t length;
  };
  std::vector<Node> nodes;
  std::string strings;
};

// Parses the first JSON value of input; bytes after its end are not examined.
// Errors, of kind Invalid: "EOF" when input is empty or white space only; "unexpected EOF" when
// input ends inside the value; otherwise a description of the syntax error with its byte offset.
// Nesting deeper than kMaxDepth is an error.
[[nodiscard]] error::Result<Document> parse(std::string_view input);

// As parse, but input must hold nothing but white space after the value; anything else is
// "invalid character 'c' after top-level value at offset n".
[[nodiscard]] error::Result<Document> parseWhole(std::string_view input);

}  // namespace json
