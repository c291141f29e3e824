/*
 * Checks the JSON decoding helpers: key matching, quoting for messages, and the readers that move
 * a parsed value into a C++ variable. Most tests parse a small literal through One, hand its value
 * to a reader together with a Decoder, then look at the returned bool, the target variable and the
 * recorded message. A Decoder holds on to its first error, so cases that expect a particular
 * message start with a fresh one. The expected messages are compared as exact text, except those
 * for instants, where the start is enough.
 */
#include "json/decode.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace json {
namespace {

// The decoder's first error, "" when none.
std::string message(const Decoder& d) { return d.result() ? "" : d.result().error().message; }

// The first element of a one-element array holding `literal`.
struct One {
  // The brackets let a bare scalar such as 12 or null be parsed as an array element. The parse
  // result is dereferenced unchecked, so the literal must be valid JSON.
  explicit One(const std::string& literal) : doc(*parse("[" + literal + "]")) {}
  // In calls such as readText(d, One("null").value(), ...) the temporary One lives until the full
  // expression ends, so its document outlasts the reader's use of the value.
  Value value() const { return *doc.root().elements().begin(); }
  Document doc;
};

// The result is an index into the name list, or -1 for no match. "Url" equals no name exactly, so
// it takes the first case-blind match, 0, while "URL" skips ahead to its exact twin at 1.
TEST(DecodeTest, MatchFieldPrefersExactThenCaseBlind) {
  struct Case {
    const char* key;
    int want;
  };
  // The literal before "ey" is split because a hex escape takes in every hex digit that follows:
  // \xAA joined to "ey" would swallow the e.
  const Case cases[] = {
      {"url", 0},
      {"URL", 1},  // exact beats the earlier case-blind match
      {"Url", 0},
      {"uRl", 0},
      {"size_bytes", 2},
      {"SIZE_BYTES", 2},
      {"\xE2\x84\xAA"
       "ey",
       3},  // KELVIN SIGN folds to k
      {"\xC5\xBF"
       "ize_bytes",
       2},  // LONG S folds to s
      {"\xC5\xBF"
       "IZE_BYTES",
       2},
      {"ur", -1},
      {"urll", -1},
      {"", -1},
      {"size-bytes", -1},
      {"\xC3\xBArl", -1},  // u with acute is no u
      {"url\xE2\x84\xAA", -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matchField(c.key, {"url", "URL", "size_bytes", "key"}), c.want) << c.key;
}

TEST(DecodeTest, QuoteEscapesLikeMessagesExpect) {
  const std::pair<std::string, std::string> cases[] = {
      {"x", R"("x")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xFF"
       "a",
       R"("\xffa")"},
      {"\xE2\x82", R"("\xe2\x82")"},
      {"\xC2\x80\xC2\x9F", R"("\u0080\u009f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF", R"("\u2028\u2029\ufeff")"},
      {"<caf\xC3\xA9 \xF0\x9F\x98\x80>", "\"<caf\xC3\xA9 \xF0\x9F\x98\x80>\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want);
}

TEST(DecodeTest, DecoderKeepsTheFirstError) {
  Decoder d(true);
  EXPECT_TRUE(d.result());
  // fail returns false itself, and a later call leaves the stored message alone.
  EXPECT_FALSE(d.fail("first"));
  EXPECT_FALSE(d.fail("second"));
  EXPECT_FALSE(d.result());
  EXPECT_EQ(message(d), "first");
}

TEST(DecodeTest, UnknownFieldStrictAndLenient) {
  One obj("{}"), str("\"v\"");
  Decoder strict(true);
  EXPECT_FALSE(strict.unknownField("a\"b", str.value()));
  EXPECT_EQ(message(strict), R"(json: unknown field "a\"b")");

  Decoder lenient(false);
  EXPECT_TRUE(lenient.unknownField("x", str.value()));
  EXPECT_TRUE(lenient.unknownField("y", obj.value()));
  EXPECT_TRUE(lenient.result());
}

TEST(DecodeTest, ReadText) {
  std::string s = "kept";
  Decoder d(true);
  // A null succeeds and leaves the target untouched, whereas an empty string is a real value and
  // overwrites it.
  EXPECT_TRUE(readText(d, One("null").value(), s, "f"));
  EXPECT_EQ(s, "kept");
  EXPECT_TRUE(readText(d, One("\"new\"").value(), s, "f"));
  EXPECT_EQ(s, "new");
  EXPECT_TRUE(readText(d, One("\"\"").value(), s, "f"));
  EXPECT_EQ(s, "");

  const std::pair<const char*, const char*> errors[] = {
      {"12", "json: cannot unmarshal number into field a.f of type string"},
      {"true", "json: cannot unmarshal bool into field a.f of type string"},
      {"{}", "json: cannot unmarshal object into field a.f of type string"},
      {"[]", "json: cannot unmarshal array into field a.f of type string"},
  };
  for (auto [literal, want] : errors) {
    // Leniency covers unknown fields only; a value of the wrong type is refused here too.
    Decoder e(false);
    EXPECT_FALSE(readText(e, One(literal).value(), s, "a.f"));
    EXPECT_EQ(message(e), want);
  }
}

TEST(DecodeTest, ReadInt64TakesIntegerLiteralsInRange) {
  const std::pair<const char*, int64_t> ok[] = {
      {"0", 0},
      {"-0", 0},
      {"-1", -1},
      {"1234", 1234},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (auto [literal, want] : ok) {
    // 99 is none of the expected values, so a reader that returned true without storing would be
    // caught.
    int64_t v = 99;
    Decoder d(true);
    EXPECT_TRUE(readInt64(d, One(literal).value(), v, "n")) << literal << message(d);
    EXPECT_EQ(v, want) << literal;
  }
  int64_t v = 7;
  Decoder d(true);
  EXPECT_TRUE(readInt64(d, One("null").value(), v, "n"));
  EXPECT_EQ(v, 7);

  const char* where = "release.assets.size_bytes";
  // The spelling decides, not the value: 1.0 and 1e3 are whole numbers yet refused. Number errors
  // quote the literal; other kinds are only named.
  const std::pair<const char*, std::string> errors[] = {
      {"1.5",
       "json: cannot unmarshal number 1.5 into field " + std::string(where) + " of type int64"},
      {"1.0",
       "json: cannot unmarshal number 1.0 into field " + std::string(where) + " of type int64"},
      {"1e3",
       "json: cannot unmarshal number 1e3 into field " + std::string(where) + " of type int64"},
      {"1E3",
       "json: cannot unmarshal number 1E3 into field " + std::string(where) + " of type int64"},
      {"9223372036854775808", "json: cannot unmarshal number 9223372036854775808 into field " +
                                  std::string(where) + " of type int64"},
      {"-9223372036854775809", "json: cannot unmarshal number -9223372036854775809 into field " +
                                   std::string(where) + " of type int64"},
      {"\"12\"",
       "json: cannot unmarshal string into field " + std::string(where) + " of type int64"},
      {"true", "json: cannot unmarshal bool into field " + std::string(where) + " of type int64"},
  };
  for (const auto& [literal, want] : errors) {
    int64_t n = 5;
    Decoder e(false);
    EXPECT_FALSE(readInt64(e, One(literal).value(), n, where)) << literal;
    EXPECT_EQ(message(e), want);
    // A failed read must leave the target as it was.
    EXPECT_EQ(n, 5) << literal;
  }
}

TEST(DecodeTest, ReadInstant) {
  Instant t{1, 2, 3};
  Decoder d(true);
  EXPECT_TRUE(readInstant(d, One("null").value(), t, "at"));
  EXPECT_EQ(t, (Instant{1, 2, 3}));
  // 01:00 at +01:00 is midnight UTC, hence 0 seconds, with the offset kept as 3600.
  EXPECT_TRUE(readInstant(d, One("\"1970-01-01T01:00:00+01:00\"").value(), t, "at"));
  EXPECT_EQ(t, (Instant{0, 0, 3600}));

  Decoder bad(false);
  EXPECT_FALSE(readInstant(bad, One("\"2025-02-29T00:00:00Z\"").value(), t, "at"));
  // rfind with position 0 can match only at the start, making this a prefix test that leaves the
  // rest of the message open.
  EXPECT_EQ(message(bad).rfind("parsing time \"2025-02-29T00:00:00Z\": ", 0), 0u) << message(bad);
  EXPECT_EQ(t, (Instant{0, 0, 3600}));

  Decoder wrong(false);
  EXPECT_FALSE(readInstant(wrong, One("1700000000").value(), t, "r.at"));
  EXPECT_EQ(message(wrong).rfind("json: cannot unmarshal number into field r.at of type ", 0), 0u)
      << message(wrong);
}

TEST(DecodeTest, TypeErrorAtTheTopNamesNoField) {
  Decoder d(true);
  // An empty field path changes the wording from "into field ..." to "into value".
  d.typeError(One("[]").value(), "", "object");
  EXPECT_EQ(message(d), "json: cannot unmarshal array into value of type object");
}

TEST(DecodeTest, ReadObjectVisitsMembersInOrder) {
  std::vector<std::string> seen;
  Decoder d(true);
  // Returning false ends the walk. The member is recorded first, so "stop" itself is still counted
  // and "never" is not reached. Duplicate keys are each visited, as the two b entries show.
  auto collect = [&](std::string_view k, Value v) {
    seen.push_back(std::string(k) + "=" + std::string(v.text()));
    return k != "stop";
  };
  EXPECT_TRUE(readObject(d, One(R"({"b":"1","a":"2","b":"3"})").value(), "o", collect));
  EXPECT_EQ(seen, (std::vector<std::string>{"b=1", "a=2", "b=3"}));

  seen.clear();
  EXPECT_FALSE(readObject(d, One(R"({"stop":"","never":""})").value(), "o", collect));
  EXPECT_EQ(seen.size(), 1u);

  seen.clear();
  EXPECT_TRUE(readObject(d, One("null").value(), "o", collect));
  EXPECT_TRUE(seen.empty());

  Decoder e(false);
  EXPECT_FALSE(readObject(e, One("\"s\"").value(), "o", collect));
  EXPECT_EQ(message(e), "json: cannot unmarshal string into field o of type object");
}

TEST(DecodeTest, ReadTextMap) {
  using Map = std::map<std::string, std::string, std::less<>>;
  // The optional separates null, which leaves it unset, from {}, which sets an empty map.
  std::optional<Map> m;
  Decoder d(true);
  EXPECT_TRUE(readTextMap(d, One("null").value(), m, "meta"));
  EXPECT_FALSE(m.has_value());
  EXPECT_TRUE(readTextMap(d, One("{}").value(), m, "meta"));
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->empty());

  // Members merge into an existing map: "keep" survives and "b" is replaced.
  m = Map{{"keep", "1"}, {"b", "old"}};
  // Keys are free, even in strict mode; a null value gives "".
  EXPECT_TRUE(readTextMap(d, One(R"({"b":"new","Any Key":"x","n":null})").value(), m, "meta"));
  EXPECT_EQ(*m, (Map{{"keep", "1"}, {"b", "new"}, {"Any Key", "x"}, {"n", ""}}));

  Decoder e(true);
  EXPECT_FALSE(readTextMap(e, One(R"({"a":1})").value(), m, "release.meta"));
  // The message names the map's own field, not the key "a" that held the number.
  EXPECT_EQ(message(e), "json: cannot unmarshal number into field release.meta of type string");
}

}  // namespace
}  // namespace json
