#include "json/writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json/reader.h"

namespace json {
namespace {

std::string escaped(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

TEST(WriterTest, EscapesStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text / 1.2", R"("plain text / 1.2")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xEF\xBB\xBF", "\"\xEF\xBB\xBF\""},
      // Invalid UTF-8: one \ufffd per byte that starts no valid sequence.
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xE2\x80", R"("\ufffd\ufffd")"},  // a cut U+2028
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escaped(in), want) << want;
}

TEST(WriterTest, AppendsToWhatIsThere) {
  std::string out = "x=";
  appendString(out, "y");
  EXPECT_EQ(out, "x=\"y\"");
}

// One document with each kind of value, nested containers and empty ones.
void writeSample(Writer& w) {
  w.beginObject();
  w.key("a");
  w.beginArray();
  w.int64(1);
  w.beginObject();
  w.key("b");
  w.null();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.endArray();
  w.key("c");
  w.beginObject();
  w.endObject();
  w.key("d");
  w.beginArray();
  w.endArray();
  w.key("<k>");
  w.string("v");
  w.key("t");
  w.boolean(true);
  w.key("f");
  w.boolean(false);
  w.key("at");
  w.instant(Instant{0, 500'000'000, 3600});
  w.endObject();
}

TEST(WriterTest, Compact) {
  std::string out;
  Writer w(out, false);
  writeSample(w);
  EXPECT_EQ(out, R"({"a":[1,{"b":null},[]],"c":{},"d":[],"\u003ck\u003e":"v","t":true,"f":false,)"
                 R"("at":"1970-01-01T01:00:00.5+01:00"})");
}

TEST(WriterTest, IndentedByTwoBlanksWithoutTrailingNewline) {
  std::string out;
  Writer w(out, true);
  writeSample(w);
  EXPECT_EQ(out, R"({
  "a": [
    1,
    {
      "b": null
    },
    []
  ],
  "c": {},
  "d": [],
  "\u003ck\u003e": "v",
  "t": true,
  "f": false,
  "at": "1970-01-01T01:00:00.5+01:00"
})");
}

TEST(WriterTest, TopLevelScalarsAndEmptyContainers) {
  for (bool indent : {false, true}) {
    std::string a, b, c, d;
    Writer(a, indent).null();
    Writer wb(b, indent);
    wb.beginObject();
    wb.endObject();
    Writer wc(c, indent);
    wc.beginArray();
    wc.endArray();
    Writer(d, indent).string("s");
    EXPECT_EQ(a, "null");
    EXPECT_EQ(b, "{}");
    EXPECT_EQ(c, "[]");
    EXPECT_EQ(d, "\"s\"");
  }
}

TEST(WriterTest, Integers) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "[0]"},
      {-1, "[-1]"},
      {std::numeric_limits<int64_t>::max(), "[9223372036854775807]"},
      {std::numeric_limits<int64_t>::min(), "[-9223372036854775808]"},
  };
  for (auto [v, want] : cases) {
    std::string out;
    Writer w(out, false);
    w.beginArray();
    w.int64(v);
    w.endArray();
    EXPECT_EQ(out, want);
  }
}

TEST(WriterTest, DeepIndentation) {
  constexpr int kDepth = 50;
  std::string out;
  Writer w(out, true);
  for (int i = 0; i < kDepth; ++i) w.beginArray();
  w.int64(7);
  for (int i = 0; i < kDepth; ++i) w.endArray();
  std::string want;
  for (int i = 0; i < kDepth; ++i) want.append(2 * i, ' ').append("[\n");
  want.append(2 * kDepth, ' ').append("7");
  for (int i = kDepth - 1; i >= 0; --i) want.append("\n").append(2 * i, ' ').append("]");
  EXPECT_EQ(out, want);
}

// A document written in pieces by flushEvery joins to what one writer without it makes, and
// every piece but the last holds at least the chunk size.
TEST(WriterTest, FlushEveryPiecesJoinToTheWholeDocument) {
  auto document = [](Writer& w) {
    w.beginObject();
    for (int i = 0; i < 40; ++i) {
      w.key("k" + std::to_string(i));
      w.beginArray();
      for (int j = 0; j < i % 4; ++j) w.string("value <" + std::to_string(j) + ">");
      w.endArray();
    }
    w.endObject();
  };
  for (bool indent : {false, true}) {
    std::string whole;
    {
      Writer w(whole, indent);
      document(w);
    }
    for (size_t chunk : {1, 7, 64, 100000}) {
      std::vector<std::string> pieces;
      std::string out;
      {
        Writer w(out, indent);
        w.flushEvery(chunk, [&](std::string_view piece) { pieces.emplace_back(piece); });
        document(w);
      }
      std::string joined;
      for (const std::string& p : pieces) {
        EXPECT_GE(p.size(), chunk);
        joined += p;
      }
      EXPECT_EQ(joined + out, whole) << "chunk " << chunk << " indent " << indent;
      EXPECT_EQ(pieces.empty(), chunk >= whole.size());
    }
  }
}

// Strings assembled at random from pieces whose reading is known, so that every escape and
// every kind of invalid byte lands at every position relative to the writer's 8-byte blocks.
// What the writer escapes, the reader must give back (with U+FFFD for each invalid byte).
TEST(WriterTest, EscapedStringsReadBackAsWritten) {
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> pieces[] = {
      {"a", "a"},
      {"0123456789abcdef", "0123456789abcdef"},
      {"<", "<"},
      {">&", ">&"},
      {"\"", "\""},
      {"\\", "\\"},
      {"\n", "\n"},
      {std::string("\0", 1), std::string("\0", 1)},
      {"\x1f\x7f", "\x1f\x7f"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x80\xA8", "\xE2\x80\xA8"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      // Invalid sequences end in ASCII, so that no two pieces join into a valid one.
      {"\xFFz", R + "z"},
      {"\xE2\x82z", R + R + "z"},
      {"\xED\xA0\x80z", R + R + R + "z"},
      {"\xC3z", R + "z"},
  };
  std::mt19937 rng(20251015);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1), count(0, 40);
  for (int round = 0; round < 2000; ++round) {
    std::string in, want;
    for (size_t n = count(rng); n > 0; --n) {
      const auto& [raw, read] = pieces[pick(rng)];
      in += raw;
      want += read;
    }
    const std::string out = escaped(in);
    for (char c : out) {
      ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == '&');
    }
    ASSERT_EQ(out.find("\xE2\x80\xA8"), std::string::npos);
    auto doc = parse(out);
    ASSERT_TRUE(doc.has_value()) << out << ": " << doc.error().message;
    ASSERT_EQ(doc->root().text(), want) << out;
  }
}

}  // namespace
}  // namespace json
