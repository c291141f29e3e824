#include "json/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace json {
namespace {

std::vector<std::string> keysOf(Value v) {
  std::vector<std::string> keys;
  for (auto m : v.members()) keys.emplace_back(m.key);
  return keys;
}

TEST(ReaderTest, BuildsTreeInDocumentOrder) {
  auto doc = parse(R"( {"b": [1, "two", true, false, null, {"x": []}], "a": {}, "b": 3} )");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  Value root = doc->root();
  ASSERT_EQ(root.kind(), Kind::Object);
  EXPECT_EQ(root.size(), 3u);
  // Members keep their order and duplicates.
  EXPECT_EQ(keysOf(root), (std::vector<std::string>{"b", "a", "b"}));

  auto it = root.members().begin();
  Value arr = (*it).value;
  ASSERT_EQ(arr.kind(), Kind::Array);
  EXPECT_EQ(arr.size(), 6u);
  std::vector<Kind> kinds;
  for (Value e : arr.elements()) kinds.push_back(e.kind());
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Number, Kind::String, Kind::True, Kind::False,
                                      Kind::Null, Kind::Object}));
  auto el = arr.elements().begin();
  EXPECT_EQ((*el).text(), "1");
  ++el;
  EXPECT_EQ((*el).text(), "two");

  ++it;  // past the nested array, via its subtree end
  EXPECT_EQ((*it).key, "a");
  EXPECT_EQ((*it).value.kind(), Kind::Object);
  EXPECT_EQ((*it).value.size(), 0u);
  EXPECT_TRUE((*it).value.members().begin() == (*it).value.members().end());
  ++it;
  EXPECT_EQ((*it).value.text(), "3");
  ++it;
  EXPECT_TRUE(it == root.members().end());
}

TEST(ReaderTest, ScalarsHaveNoMembersOrElements) {
  auto doc = parse("\"s\"");
  ASSERT_TRUE(doc.has_value());
  Value v = doc->root();
  EXPECT_EQ(v.size(), 0u);
  EXPECT_TRUE(v.members().begin() == v.members().end());
  EXPECT_TRUE(v.elements().begin() == v.elements().end());
  EXPECT_EQ(v.kindName(), "string");
}

TEST(ReaderTest, KindNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},   {"true", "bool"}, {"false", "bool"}, {"1", "number"},
      {"\"\"", "string"}, {"{}", "object"}, {"[]", "array"},
  };
  for (auto [text, name] : cases) {
    auto doc = parse(text);
    ASSERT_TRUE(doc.has_value()) << text;
    EXPECT_EQ(doc->root().kindName(), name) << text;
  }
}

TEST(ReaderTest, NumbersKeepTheirLiteral) {
  const char* cases[] = {
      "0",   "-0",   "12",      "-9223372036854775808",          "9223372036854775808", "1.50",
      "1e3", "1E+2", "-2.5e-3", "123456789012345678901234567890"};
  for (const char* c : cases) {
    auto doc = parse(std::string("[") + c + "]");
    ASSERT_TRUE(doc.has_value()) << c << ": " << doc.error().message;
    Value n = *doc->root().elements().begin();
    EXPECT_EQ(n.kind(), Kind::Number) << c;
    EXPECT_EQ(n.text(), c);
  }
}

TEST(ReaderTest, ResolvesEscapes) {
  const std::pair<const char*, std::string> cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u20ac")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\u003c\u0000")", std::string("<\0", 2)},
  };
  for (const auto& [json, want] : cases) {
    auto doc = parse(json);
    ASSERT_TRUE(doc.has_value()) << json << ": " << doc.error().message;
    EXPECT_EQ(doc->root().text(), want) << json;
  }
}

// Every byte of an invalid sequence becomes U+FFFD on its own; valid text passes unchanged.
TEST(ReaderTest, ReplacesInvalidUTF8ByteByByte) {
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xFF", R},
      {"a\xC3", "a" + R},                   // cut two-byte sequence
      {"\xE2\x82z", R + R + "z"},           // cut three-byte sequence
      {"\xC0\xAF", R + R},                  // overlong
      {"\xED\xA0\x80", R + R + R},          // encoded surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\x80x\xBF", R + "x" + R},           // stray continuation bytes
      {"\xF0\x9F\x98", R + R + R},          // cut four-byte sequence
      // long ASCII runs, read eight bytes at a time, around and between the bad bytes
      {"abcdefgh\xFFijklmnop", "abcdefgh" + R + "ijklmnop"},
      {"abcdefg\xC3\xA9hijklmnopq\x80", "abcdefg\xC3\xA9hijklmnopq" + R},
      {"0123456789abcdef\xE2\x82", "0123456789abcdef" + R + R},
  };
  for (const auto& [raw, want] : cases) {
    auto doc = parse("{\"" + raw + "\": \"" + raw + "\"}");
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    auto m = *doc->root().members().begin();
    EXPECT_EQ(m.key, want);
    EXPECT_EQ(m.value.text(), want);
  }
  // Also across an escape, where the parser hands the string over in pieces.
  auto doc = parse("\"\xE2\\n\x82\"");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->root().text(), R + "\n" + R);
}

TEST(ReaderTest, EndOfInputMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "EOF"},
      {" \t\r\n ", "EOF"},
      {"{", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {"{\"a\":", "unexpected EOF"},
      {"{\"a\"", "unexpected EOF"},
      {"\"abc", "unexpected EOF"},
      {"\"abc\\", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"  [", "unexpected EOF"},
  };
  for (auto [text, want] : cases) {
    auto doc = parse(text);
    ASSERT_FALSE(doc.has_value()) << text;
    EXPECT_EQ(doc.error().message, want) << text;
  }
}

TEST(ReaderTest, SyntaxErrorsNameTheByteAndOffset) {
  const std::pair<const char*, const char*> cases[] = {
      {"x", "invalid character 'x' at offset 0"},
      {"[1,]", "invalid character ']' at offset 3"},
      {"{\"a\" 1}", "invalid character '1' at offset 5"},
      {"{\"a\":1,}", "invalid character '}' at offset 7"},
      {"{'a':1}", "invalid character '\\'' at offset 1"},
      {"[\x01]", "invalid character '\\x01' at offset 1"},
      {"\"\\x\"", "invalid character 'x' at offset 2"},
  };
  for (auto [text, want] : cases) {
    auto doc = parse(text);
    ASSERT_FALSE(doc.has_value()) << text;
    EXPECT_EQ(doc.error().message, want) << text;
  }
  // Far into a long input, past the probe's block size.
  std::string big(10000, ' ');
  big += "[1,2,x]";
  auto doc = parse(big);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message, "invalid character 'x' at offset 10005");
}

// An escaped surrogate that is not half of a pair is one U+FFFD, in keys and values alike;
// a pair stays the character it encodes.
TEST(ReaderTest, LoneSurrogateEscapesBecomeReplacement) {
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<const char*, std::string> cases[] = {
      {R"(\ud800)", R},
      {R"(\udfff)", R},
      {R"(\uDBFF)", R},
      {R"(\ud800x)", R + "x"},
      {R"(\ud800\u0041)", R + "A"},
      {R"(\ud800\ud800)", R + R},
      {R"(\ud800\ud83d\ude00)", R + "\xF0\x9F\x98\x80"},
      {R"(\udc00\ud800)", R + R},
      {R"(\ude00\ud83d)", R + R},  // a pair in the wrong order
      {R"(\ud800\n)", R + "\n"},
      {R"(a\ud83d\ude00b)",
       "a\xF0\x9F\x98\x80"
       "b"},
      {R"(\\ud800)", R"(\ud800)"},  // an escaped backslash, then plain text
      {R"(\\\ud800)", "\\" + R},
  };
  for (const auto& [escaped, want] : cases) {
    const std::string text = std::string("{\"") + escaped + "\": \"" + escaped + "\"}";
    auto doc = parse(text);
    ASSERT_TRUE(doc.has_value()) << text << ": " << doc.error().message;
    auto m = *doc->root().members().begin();
    EXPECT_EQ(m.key, want) << text;
    EXPECT_EQ(m.value.text(), want) << text;
  }
  // Offsets of later errors still count the input's own bytes.
  auto doc = parse(R"(["\ud800", x])");
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message, "invalid character 'x' at offset 11");
  // An escape outside a string is still a syntax error, at its backslash.
  doc = parse(R"([\ud800])");
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message, "invalid character '\\\\' at offset 1");
}

TEST(ReaderTest, BytesAfterTheFirstValueAreIgnored) {
  const std::pair<const char*, Kind> cases[] = {
      {"{} garbage", Kind::Object}, {"[1]]", Kind::Array},       {"1 2", Kind::Number},
      {"null{", Kind::Null},        {"\"a\"\xFF", Kind::String}, {"true\"", Kind::True},
  };
  for (auto [text, kind] : cases) {
    auto doc = parse(text);
    ASSERT_TRUE(doc.has_value()) << text << ": " << doc.error().message;
    EXPECT_EQ(doc->root().kind(), kind) << text;
  }
}

TEST(ReaderTest, WholeInputMayOnlyEndInWhiteSpace) {
  for (const char* text : {"{}", " {\"a\":1} \r\n\t", "[1]\n", "\"\\ud800\"  "}) {
    auto doc = parseWhole(text);
    EXPECT_TRUE(doc.has_value()) << text << ": " << doc.error().message;
  }
  const std::pair<std::string, const char*> cases[] = {
      {"{}}", "invalid character '}' after top-level value at offset 2"},
      {"{\"a\":\"b\"}/**/", "invalid character '/' after top-level value at offset 9"},
      {"{\"a\": true} \"x\"", "invalid character '\"' after top-level value at offset 12"},
      {"{} #", "invalid character '#' after top-level value at offset 3"},
      {"1 2", "invalid character '2' after top-level value at offset 2"},
      {std::string("{}\n\0", 4), "invalid character '\\x00' after top-level value at offset 3"},
      {"{}\xEF\xBB\xBF", "invalid character '\\xef' after top-level value at offset 2"},
      // Errors inside the value are reported as parse reports them.
      {"", "EOF"},
      {"{", "unexpected EOF"},
      {"[1,]", "invalid character ']' at offset 3"},
  };
  for (auto [text, want] : cases) {
    auto doc = parseWhole(text);
    ASSERT_FALSE(doc.has_value()) << text;
    EXPECT_EQ(doc.error().message, want) << text;
  }
}

TEST(ReaderTest, NestingIsBounded) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(nested(kMaxDepth)).has_value());
  for (int n : {kMaxDepth + 1, 2000, 100000}) {
    auto doc = parse(nested(n));
    ASSERT_FALSE(doc.has_value()) << n;
    EXPECT_NE(doc.error().message.find("offset 1000"), std::string::npos) << doc.error().message;
  }
  std::string objects;
  for (int i = 0; i < 2000; ++i) objects += "{\"a\":";
  auto doc = parse(objects);
  ASSERT_FALSE(doc.has_value());
  EXPECT_NE(doc.error().message, "unexpected EOF");
}

}  // namespace
}  // namespace json
