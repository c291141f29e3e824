// Key matching, message quoting and the typed reads used by the record decoders.
#include "json/decode.h"

#include <charconv>

#include "codec/hex.h"
#include "json/utf8.h"

namespace json {
namespace {

// Adding 32 takes 'A' (65) to 'a' (97). Bytes outside A to Z, UTF-8 bytes included, come back
// unchanged, whatever the locale.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Judges the spelling, not the value: 1.0 and 1e3 are refused although both are whole numbers.
bool isPlainInteger(std::string_view lit) {
  return lit.find_first_of(".eE") == std::string_view::npos;
}

std::string fieldPhrase(std::string_view where) {
  return where.empty() ? std::string("value") : "field " + std::string(where);
}

}  // namespace

// result_ tests true only while no error is stored, so a later failure cannot replace the first
// message.
bool Decoder::fail(std::string message) {
  if (result_) result_ = error::fail(error::Kind::Invalid, std::move(message));
  return false;
}

bool Decoder::typeError(Value v, std::string_view where, std::string_view want) {
  std::string what(v.kindName());
  if (v.kind() == Kind::Number && want == "int64") {
    // Name the number when it is of the right kind but not an int64.
    what += ' ';
    what += v.text();
  }
  // An empty path reads "into value of type ...", any other "into field release.assets of type
  // ...".
  return fail("json: cannot unmarshal " + what + " into " + fieldPhrase(where) + " of type " +
              std::string(want));
}

bool Decoder::unknownField(std::string_view key, Value) {
  // The key is quoted because it comes from the input and may hold control characters.
  if (strict_) return fail("json: unknown field " + quote(key));
  return true;
}

// Field names are ASCII; besides
// ASCII letters, the only characters whose case folds onto an ASCII letter are U+212A
// KELVIN SIGN (k) and U+017F LATIN SMALL LETTER LONG S (s).
bool equalFold(std::string_view key, std::string_view name) {
  // The two indices move separately, since one letter of name can match one, two or three bytes of
  // key.
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    const char n = asciiLower(name[j]);
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      if (asciiLower(key[i]) != n) return false;
      ++i;
    } else if (n == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      i += 3;
    } else if (n == 's' && key.substr(i, 2) == "\xC5\xBF") {  // U+017F
      i += 2;
    } else {
      return false;
    }
    ++j;
  }
  // Both must be used up: "siz" against "size" leaves the loop with j at 3 of 4 and does not
  // match.
  return i == key.size() && j == name.size();
}

std::string fieldPath(std::string_view where, std::string_view key) {
  // Without this a top-level key would get a leading dot.
  if (where.empty()) return std::string(key);
  std::string s;
  s.reserve(where.size() + 1 + key.size());
  s.append(where);
  s += '.';
  s.append(key);
  return s;
}

// Walks s one character at a time; the result is for messages and is not always valid JSON, which
// has no \x, \a or \v escape.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  auto hexByte = [&](unsigned char c) {
    out += "\\x";
    codec::appendHexByte(out, c);
  };
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // Control characters without a short escape, and DEL: byte 0x01 becomes \x01.
          if (c < 0x20 || c == 0x7f)
            hexByte(c);
          else
            out += static_cast<char>(c);
      }
      ++p;
      continue;
    }
    uint32_t cp;
    const int n = utf8::decode(p, end, cp);
    // The bytes at p do not decode. Only one is escaped and skipped, so decoding resumes at the
    // very next byte and the loop still advances.
    if (n == 0) {
      hexByte(c);
      ++p;
      continue;
    }
    // C1 controls, the line and paragraph separators and the byte order mark would be invisible or
    // break the line in a message.
    if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff) {
      out += "\\u";
      // Four hex digits, highest first, are enough as each of these code points fits in 16 bits:
      // U+2028 gives 2, 0, 2, 8.
      for (int shift = 12; shift >= 0; shift -= 4) out += codec::kHexLower[(cp >> shift) & 15];
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    p += n;
  }
  out += '"';
  return out;
}

bool readText(Decoder& d, Value v, std::string& out, std::string_view where) {
  switch (v.kind()) {
    case Kind::String:
      out.assign(v.text());
      return true;
    case Kind::Null:
      // out stays untouched, which is how readTextMap gets "" for a null member: it passes a fresh
      // string.
      return true;
    default:
      return d.typeError(v, where, "string");
  }
}

bool readInt64(Decoder& d, Value v, int64_t& out, std::string_view where) {
  if (v.kind() == Kind::Null) return true;
  if (v.kind() != Kind::Number) return d.typeError(v, where, "int64");
  const std::string_view lit = v.text();
  int64_t value = 0;
  if (!isPlainInteger(lit)) return d.typeError(v, where, "int64");
  // The reader only hands over valid JSON numbers: an optional '-' and digits.
  const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), value);
  // A literal beyond the range, such as 9223372036854775808, sets ec; the ptr test demands that
  // the whole literal was used.
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size())
    return d.typeError(v, where, "int64");
  // Assigned only after every check, so a failed read leaves the caller's value as it was.
  out = value;
  return true;
}

bool readInstant(Decoder& d, Value v, Instant& out, std::string_view where) {
  if (v.kind() == Kind::Null) return true;
  if (v.kind() != Kind::String) return d.typeError(v, where, "instant");
  auto t = parseRFC3339(v.text());
  // Unlike a type error, this message gives the text and the parser's reason but not the field
  // path.
  if (!t) return d.fail("parsing time " + quote(v.text()) + ": " + t.error().message);
  out = *t;
  return true;
}

}  // namespace json
