// JSON writer. Each step reserves room for its worst case once and writes through a
// pointer; strings are scanned eight bytes at a time, and runs of bytes that need no escape
// are copied as they are.
#include "json/writer.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include "codec/hex.h"
#include "json/utf8.h"

namespace json {
namespace {

// Appends what write(w) produces, given that it writes at most max bytes; write returns the
// end of what it wrote.
template <class F>
void emit(std::string& out, size_t max, F&& write) {
  const size_t old = out.size();
  out.resize_and_overwrite(
      old + max, [&](char* buf, size_t) { return static_cast<size_t>(write(buf + old) - buf); });
}

char* putNewline(char* w, size_t depth) {
  *w++ = '\n';
  std::memset(w, ' ', 2 * depth);
  return w + 2 * depth;
}

// What each ASCII byte becomes in a string: itself, or its escape ("\n", "\u003c"). Eight
// bytes an entry, so that a byte is written with one store and no branch on its kind.
struct Ascii {
  char text[7];
  uint8_t size;
};
static_assert(sizeof(Ascii) == 8);
constexpr std::array<Ascii, 128> makeAscii() {
  std::array<Ascii, 128> t{};
  for (size_t c = 0; c < 128; ++c) {
    Ascii& a = t[c];
    const char shortForm = c == '"'    ? '"'
                           : c == '\\' ? '\\'
                           : c == '\n' ? 'n'
                           : c == '\r' ? 'r'
                           : c == '\t' ? 't'
                           : c == '\b' ? 'b'
                           : c == '\f' ? 'f'
                                       : 0;
    if (shortForm != 0) {
      a = {{'\\', shortForm}, 2};
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      a = {{'\\', 'u', '0', '0'}, 6};
      codec::putHexByte(a.text + 4, static_cast<unsigned char>(c));
    } else {
      a = {{static_cast<char>(c)}, 1};
    }
  }
  return t;
}
constexpr std::array<Ascii, 128> kAscii = makeAscii();

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

// A mask with the high bit set in the first byte of x (in memory order) that is not safe;
// bits above that byte may be set too. Zero when all eight bytes are safe.
inline uint64_t unsafeBytes(uint64_t x) {
  auto zeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t m = x & kHigh;                // non-ASCII
  m |= (x - kOnes * 0x20) & ~x & kHigh;  // below 0x20
  m |= zeroByte(x ^ (kOnes * '"'));
  m |= zeroByte(x ^ (kOnes * '\\'));
  m |= zeroByte(x ^ (kOnes * '<'));
  m |= zeroByte(x ^ (kOnes * '>'));
  m |= zeroByte(x ^ (kOnes * '&'));
  return m;
}

}  // namespace

char* putString(char* w, std::string_view s) {
  *w++ = '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if constexpr (std::endian::native == std::endian::little) {
      if (end - p >= 8) {
        uint64_t x;
        std::memcpy(&x, p, 8);
        const uint64_t bad = unsafeBytes(x);
        std::memcpy(w, p, 8);  // within the room reserved; only the safe part is kept
        if (bad == 0) {
          p += 8;
          w += 8;
          continue;
        }
        const int safe = std::countr_zero(bad) / 8;
        p += safe;
        w += safe;
      }
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      const Ascii& a = kAscii[c];
      std::memcpy(w, &a, sizeof a);  // within the room reserved; only a.size bytes are kept
      w += a.size;
      ++p;
      continue;
    }
    uint32_t cp;
    const int n = utf8::decode(p, end, cp);
    if (n == 0) {
      std::memcpy(w, "\\ufffd", 6);
      w += 6;
      ++p;
    } else if (cp == 0x2028 || cp == 0x2029) {
      std::memcpy(w, cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
      w += 6;
      p += n;
    } else {
      std::memcpy(w, p, static_cast<size_t>(n));
      w += n;
      p += n;
    }
  }
  *w++ = '"';
  return w;
}

void appendString(std::string& out, std::string_view s) {
  emit(out, maxQuoted(s.size()), [&](char* w) { return putString(w, s); });
}

void Writer::flushEvery(size_t chunk, std::function<void(std::string_view)> flush) {
  flushAt_ = chunk;
  flush_ = std::move(flush);
}

void Writer::newline() {
  const size_t depth = base_ + open_.size();
  emit(out_, 1 + 2 * depth, [&](char* w) { return putNewline(w, depth); });
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (open_.empty()) return;  // the top-level value
  // An element of an array.
  maybeFlush();
  const bool comma = open_.back() != 0;
  open_.back() = 1;
  const size_t depth = base_ + open_.size();
  emit(out_, 2 + 2 * depth, [&](char* w) {
    if (comma) *w++ = ',';
    if (indent_) w = putNewline(w, depth);
    return w;
  });
}

void Writer::open(char bracket) {
  beforeValue();
  out_ += bracket;
  open_.push_back(0);
}

// An empty container closes on the line it opened on: {} or [].
void Writer::close(char bracket) {
  const bool any = open_.back() != 0;
  open_.pop_back();
  const size_t depth = base_ + open_.size();
  emit(out_, 2 + 2 * depth, [&](char* w) {
    if (any && indent_) w = putNewline(w, depth);
    *w++ = bracket;
    return w;
  });
}

void Writer::beginObject() { open('{'); }
void Writer::endObject() { close('}'); }
void Writer::beginArray() { open('['); }
void Writer::endArray() { close(']'); }

void Writer::key(std::string_view k) {
  maybeFlush();
  const bool comma = open_.back() != 0;
  open_.back() = 1;
  const size_t depth = base_ + open_.size();
  emit(out_, 2 + 2 * depth + maxQuoted(k.size()) + 2, [&](char* w) {
    if (comma) *w++ = ',';
    if (indent_) w = putNewline(w, depth);
    w = putString(w, k);
    *w++ = ':';
    if (indent_) *w++ = ' ';
    return w;
  });
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendString(out_, s);
}

void Writer::int64(int64_t v) {
  beforeValue();
  emit(out_, 24, [&](char* w) { return std::to_chars(w, w + 24, v).ptr; });
}

void Writer::boolean(bool v) {
  beforeValue();
  if (v)
    out_.append("true", 4);
  else
    out_.append("false", 5);
}

void Writer::splice(std::string_view value) {
  beforeValue();
  if (!flush_) {
    out_.append(value);
    return;
  }
  flush_(out_);
  out_.clear();
  flush_(value);
}

void Writer::null() {
  beforeValue();
  out_.append("null", 4);
}

void Writer::instant(const Instant& t) {
  beforeValue();
  out_ += '"';
  appendRFC3339(out_, t);  // digits, '-', ':', '.', 'T', 'Z', '+': nothing to escape
  out_ += '"';
}

}  // namespace json
