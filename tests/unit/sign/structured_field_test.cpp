#include "sign/structured_field.h"

#include <gtest/gtest.h>

#include "sign/base64.h"

namespace sign {
namespace {

TEST(Base64Test, BothAlphabetsAndTolerantDecoding) {
  const std::string all = "\xfb\xff\xfe";
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  EXPECT_EQ(base64(all), "+//+");
  EXPECT_EQ(base64urlUnpadded(all), "-__-");
  EXPECT_EQ(base64urlUnpadded("f"), "Zg");
  EXPECT_EQ(decodeBase64("Zg=="), "f");
  EXPECT_EQ(decodeBase64("Zg"), "f");  // padding may be left out
  EXPECT_EQ(decodeBase64("Zm8="), "fo");
  EXPECT_EQ(decodeBase64("+//+"), all);
  for (const char* bad : {"Z", "Zg=", "Z===", "====", "Zg==Zg==", "-__-", "Zm9v\n", "Zm 9v"})
    EXPECT_FALSE(decodeBase64(bad).has_value()) << bad;
}

// Well-formed values and the canonical text they serialise to.
TEST(StructuredFieldTest, ParsesAndSerialisesCanonically) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"a=1", "a=1"},
      {"  a=1 ,\tb=2  ", "a=1, b=2"},
      {"a, b;x=?0", "a, b;x=?0"},  // true members and parameters are bare keys
      {"a=?1;p=?1", "a;p"},
      {"a=(\"x\" \"y\";q=tok);p=1", "a=(\"x\" \"y\";q=tok);p=1"},
      {"a=(  1   2 )", "a=(1 2)"},
      {"a=()", "a=()"},
      {"a=-0.500, b=12.0, c=-7", "a=-0.5, b=12.0, c=-7"},
      {"a=999999999999.999, b=999999999999999", "a=999999999999.999, b=999999999999999"},
      {"a=\"q\\\"\\\\s\"", "a=\"q\\\"\\\\s\""},
      {"a=:AQID:, b=::, c=:AQI:", "a=:AQID:, b=::, c=:AQI=:"},
      {"a=*tok/en:x", "a=*tok/en:x"},
      {"a=1, b=2, a=3", "a=3, b=2"},  // a repeated key keeps its place and its last value
      {"a=1;p=1;q=2;p=3", "a=1;p=3;q=2"},
      {"*k.-_9=1", "*k.-_9=1"},
  };
  for (const auto& [text, canonical] : cases) {
    SCOPED_TRACE(text);
    auto dict = sf::parseDictionary(text);
    ASSERT_TRUE(dict.has_value()) << dict.error().message;
    EXPECT_EQ(sf::serialize(*dict), canonical);
  }
  auto dict = sf::parseDictionary("sig1=(\"@status\");created=5, d=:AQID:");
  ASSERT_TRUE(dict.has_value());
  const sf::Member* sig = sf::find(*dict, "sig1");
  ASSERT_NE(sig, nullptr);
  EXPECT_TRUE(sig->isList);
  EXPECT_EQ(sig->items.at(0).value, sf::string("@status"));
  EXPECT_EQ(*sf::find(sig->params, "created"), sf::integer(5));
  EXPECT_EQ(sf::find(*dict, "d")->value, sf::bytes("\x01\x02\x03"));
  EXPECT_EQ(sf::find(*dict, "e"), nullptr);
}

TEST(StructuredFieldTest, RefusesMalformedValues) {
  const char* cases[] = {
      "A=1",  // keys are lower case
      "1a=1",
      "a=1,",
      "a=1,,b=2",
      "a=1 b=2",
      "a=1;",
      "a=1; ;p",
      "a=",
      "a=(1 2",
      "a=(1,2)",
      "a=(1)(2)",
      "a=((1))",
      "a=1.",
      "a=1.2345",
      "a=1234567890123.5",
      "a=1234567890123456",
      "a=-",
      "a=--1",
      "a=\"unterminated",
      "a=\"bad\\escape\"",
      "a=\"tab\tinside\"",
      "a=\"\xc3\xa9\"",
      "a=:AQID",
      "a=:A:",
      "a=:AQ=D:",
      "a=?2",
      "a=?",
      "a=@x",
      "a=%\"x\"",
      "a=1\n",
      "a=1\r\nb=2",
      " \t a=1",
      "a=(\"x\"\"y\")",
      "a=1;P=2",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto dict = sf::parseDictionary(text);
    ASSERT_FALSE(dict.has_value()) << sf::serialize(*dict);
    EXPECT_FALSE(dict.error().message.empty());
  }
  // An embedded NUL ends nothing: the whole value is looked at.
  EXPECT_FALSE(sf::parseDictionary(std::string_view("a=1\0", 4)).has_value());
}

}  // namespace
}  // namespace sign
