// JSON writer: compact (answers) or indented by two blanks per level (the manifest file).
//
// Strings escape ", \ and control characters, write <, >, & as \u003c, \u003e, \u0026,
// U+2028 and U+2029 as \u2028 and \u2029, and every byte of invalid UTF-8 as \ufffd.
// Empty objects and arrays are written as {} and [] on the line of their key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/instant.h"

namespace json {

// Appends s as a quoted, escaped JSON string.
void appendString(std::string& out, std::string_view s);

class Writer {
 public:
  // Appends to out, which the caller owns.
  Writer(std::string& out, bool indent) : out_(out), indent_(indent) {}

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
  void instant(const Instant& t);  // as an RFC 3339 string

 private:
  void beforeValue();
  void newline();

  std::string& out_;
  bool indent_;
  bool afterKey_ = false;
  // One entry per open container: whether it has a member or element yet.
  std::vector<bool> open_;
};

}  // namespace json
