// JSON writer: compact (answers) or indented by two blanks per level (the manifest file).
//
// Strings escape ", \ and control characters, write <, >, & as \u003c, \u003e, \u0026,
// U+2028 and U+2029 as \u2028 and \u2029, and every byte of invalid UTF-8 as \ufffd.
// Empty objects and arrays are written as {} and [] on the line of their key.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "json/instant.h"

namespace json {

// Appends s as a quoted, escaped JSON string.
void appendString(std::string& out, std::string_view s);

// The room putString needs for n bytes: every byte may become six ("\u0001", "\ufffd"),
// plus the quotes, plus slack for its last eight-byte store.
constexpr size_t maxQuoted(size_t n) { return 6 * n + 2 + 8; }
// Writes s quoted and escaped at w, which has room for maxQuoted(s.size()) bytes; returns
// the end of what it wrote.
char* putString(char* w, std::string_view s);

class Writer {
 public:
  // Appends to out, which the caller owns. depth: the nesting depth at which the value
  // written stands in a larger document (its indentation starts there).
  Writer(std::string& out, bool indent, size_t depth = 0)
      : out_(out), indent_(indent), base_(depth) {}

  // For long documents written in pieces: whenever out holds at least `chunk` bytes at the
  // start of a member or an array element, calls flush(out) and empties out. What remains at
  // the end is the caller's to flush.
  void flushEvery(size_t chunk, std::function<void(std::string_view)> flush);

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The key of the next member of the current object.
  void key(std::string_view k);
  void string(std::string_view s);
  void int64(int64_t v);
  void boolean(bool v);
  void null();
  // A value already written (by a writer made with this position's depth). With a flush
  // callback, what is buffered and then value go to it, so value is not copied.
  void splice(std::string_view value);
  void instant(const Instant& t);  // as an RFC 3339 string

  bool indented() const { return indent_; }

 private:
  void beforeValue();
  void open(char bracket);
  void close(char bracket);
  void newline();
  void maybeFlush() {
    if (out_.size() >= flushAt_) {
      flush_(out_);
      out_.clear();
    }
  }

  std::string& out_;
  bool indent_;
  size_t base_;
  bool afterKey_ = false;
  // One byte per open container: 1 once it has a member or element. A string, so that the
  // usual depths fit in its inline storage and a writer per answer allocates nothing here.
  std::string open_;
  size_t flushAt_ = SIZE_MAX;
  std::function<void(std::string_view)> flush_;
};

}  // namespace json
