/*
 * Runs one table of byte strings through both encoders and feeds the encoded text back to the
 * decoders, so that each row checks both directions. A second table holds texts that are not the
 * one canonical spelling.
 */
#include "codec/base64.h"

#include <gtest/gtest.h>

namespace codec {
namespace {

TEST(Base64Test, EncodesAndReadsBackInBothAlphabets) {
  struct Case {
    std::string bytes, standard, url;
  };
  // Lengths 0 to 5 cover each remainder modulo 3, hence two, one or no padding characters. The
  // last row yields both characters that differ between the alphabets; its explicit length 5 keeps
  // the leading NUL from ending the string.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {std::string("\0\xff\xfe\x3e\x3f", 5), "AP/+Pj8=", "AP_-Pj8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64(c.bytes), c.standard);
    EXPECT_EQ(base64urlUnpadded(c.bytes), c.url);
    EXPECT_EQ(decodeBase64(c.standard), c.bytes) << c.standard;
    EXPECT_EQ(decodeBase64Canonical(c.standard), c.bytes) << c.standard;
    EXPECT_EQ(decodeBase64urlCanonical(c.url), c.bytes) << c.url;
  }
}

// The lenient reading takes left-out padding and set unused bits; the canonical ones do not.
TEST(Base64Test, CanonicalReadingsRefuseEveryOtherSpelling) {
  struct Case {
    std::string_view text;
    bool lenient;
  };
  const Case standard[] = {
      {"Zg", true},    {"Zh==", true},      {"Zg=", false},      {"Z===", false},
      {"====", false}, {"Zm9v!A==", false}, {"AP_-Pj8=", false}, {"Zg==Zg==", false},
  };
  for (const auto& c : standard) {
    EXPECT_EQ(decodeBase64(c.text).has_value(), c.lenient) << c.text;
    EXPECT_FALSE(decodeBase64Canonical(c.text)) << c.text;
  }
  for (std::string_view bad : {"Z", "Zh", "Zg==", "AP/+Pj8", "Zm9v Yg"})
    EXPECT_FALSE(decodeBase64urlCanonical(bad)) << bad;
}

}  // namespace
}  // namespace codec
