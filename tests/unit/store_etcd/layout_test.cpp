/*
 * Pins down how records are named as etcd keys. Each name becomes one path component, a Layout
 * joins components under its prefix, and parse turns a key back into the record it names or
 * refuses it. Because etcd reads by key range, the tests also check that the range built from a
 * prefix and its rangeEnd holds just the intended records, which depends on the encoding, the
 * separators and byte order together.
 */
#include "store/etcd/layout.h"

#include <gtest/gtest.h>

namespace etcd {
namespace {

// A plain name stands as it is; any other becomes ~ and unpadded base64, so the empty name is a
// lone ~ and no component is empty. Each text has one encoding: ~c3RhYmxl would decode to stable,
// but is refused because stable is written plainly, so two keys can't name one record.
TEST(LayoutTest, ComponentsEncodeEveryTextAndDecodeBack) {
  struct Case {
    std::string text, component;
  };
  const Case cases[] = {
      {"stable", "stable"},
      {"x86_64", "x86_64"},
      {"1.2-rc", "1.2-rc"},
      {"..", ".."},
      {"", "~"},
      {"a/b", "~YS9i"},
      {"/", "~Lw"},
      {"two words", "~dHdvIHdvcmRz"},
      {"~", "~fg"},
      {"caf\xc3\xa9", "~Y2Fmw6k"},
      {std::string("\0", 1), "~AA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeComponent(c.text), c.component);
    EXPECT_EQ(decodeComponent(c.component), c.text) << c.component;
    // A slash inside a component would split it in two and change the component count that parse
    // relies on.
    EXPECT_EQ(encodeComponent(c.text).find('/'), std::string::npos);
  }
  // Not the encoding of any text: a stray byte, broken base64, the coded form of a plain text.
  for (std::string_view bad : {"", "a b", "a/b", "~YS9", "~c3RhYmxl", "x~YQ", "~~"})
    EXPECT_FALSE(decodeComponent(bad)) << bad;
}

TEST(LayoutTest, KeysParseBackToWhatTheyName) {
  const Layout layout;
  const Slot slot{"My App", "", "stable", "amd64", "64", "a/b"};
  const Level level{"p", {"main", "beta"}};
  EXPECT_EQ(layout.manifestKey(), "/manifest-agent/manifest");
  EXPECT_EQ(layout.productKey("app"), "/manifest-agent/products/app");
  EXPECT_EQ(layout.slotKey(slot), "/manifest-agent/releases/~TXkgQXBw/~/stable/amd64/64/~YS9i");
  EXPECT_EQ(layout.levelKey(level), "/manifest-agent/levels/p/main/beta");

  EXPECT_EQ(layout.parse(layout.manifestKey()), Key(ManifestKey{}));
  EXPECT_EQ(layout.parse(layout.productKey("")), Key(ProductKey{""}));
  EXPECT_EQ(layout.parse(layout.slotKey(slot)), Key(slot));
  EXPECT_EQ(layout.parse(layout.levelKey(level)), Key(level));
  EXPECT_EQ(layout.parse(layout.writeKey("12-3")), Key(WriteKey{"12-3"}));
  // A level key holds the product and one to four further components; none or five are refused
  // below.
  for (int depth = 1; depth <= 4; ++depth) {
    Level l{"p", std::vector<std::string>(size_t(depth), "x y")};
    EXPECT_EQ(layout.parse(layout.levelKey(l)), Key(l)) << depth;
  }
  // Other prefixes, other kinds, wrong component counts and bad components name nothing.
  for (std::string_view foreign :
       {"/other/manifest", "/manifest-agent/manifest/x", "/manifest-agent/products/a/b",
        "/manifest-agent/releases/a/b/c/d/e", "/manifest-agent/releases/a/b/c/d/e/f/g",
        "/manifest-agent/levels/p", "/manifest-agent/levels/a/b/c/d/e/f",
        "/manifest-agent/products/a b", "/manifest-agent/mystery/a", "/manifest-agent/",
        "/manifest-agent/writes/a/b"})
    EXPECT_FALSE(layout.parse(foreign)) << foreign;

  const Layout own("tenant-2/");
  EXPECT_EQ(own.parse(own.slotKey(slot)), Key(slot));
  EXPECT_FALSE(own.parse(layout.slotKey(slot)));
}

// A range over one product's records catches none of a product whose name starts with it,
// nor the product record of any.
TEST(LayoutTest, OneProductsRangesCatchOnlyThatProduct) {
  const Layout layout;
  const std::string names[] = {"a", "ab", "a b", "a/", "a/b", "", "~", "a.", "A"};
  for (const auto& mine : names) {
    for (const auto& other : names) {
      for (const auto& [prefix, key] :
           {std::pair{layout.slotsPrefix(mine),
                      layout.slotKey({other, "main", "stable", "amd64", "64", "linux"})},
            std::pair{layout.levelsPrefix(mine), layout.levelKey({other, {"main"}})}}) {
        std::string end = rangeEnd(prefix);
        // For product a the range is from releases/a/ to releases/a0. The key of a. sorts before
        // it, as the dot is the byte below the slash, and that of ab after it. Strings compare as
        // unsigned bytes, as etcd orders keys.
        bool inRange = key >= prefix && key < end;
        EXPECT_EQ(inRange, mine == other) << "range of " << mine << " over " << other;
        EXPECT_FALSE(layout.productKey(other) >= prefix && layout.productKey(other) < end);
      }
    }
    EXPECT_TRUE(layout.slotsPrefix(mine).starts_with(layout.slotsPrefix()));
  }
  // The manifest key is in no range but the whole prefix's.
  const std::string manifest = layout.manifestKey();
  EXPECT_FALSE(manifest >= layout.productsPrefix() && manifest < rangeEnd(layout.productsPrefix()));
  EXPECT_FALSE(manifest >= layout.slotsPrefix() && manifest < rangeEnd(layout.slotsPrefix()));
  EXPECT_TRUE(manifest >= layout.prefix() && manifest < rangeEnd(layout.prefix()));
}

// The last byte is raised by one, after dropping trailing 0xff bytes that can't be raised: a, fe,
// ff, ff becomes a, ff.
TEST(LayoutTest, RangeEndIsThePrefixsSuccessor) {
  EXPECT_EQ(rangeEnd("/a/"), "/a0");
  EXPECT_EQ(rangeEnd("ab"), "ac");
  EXPECT_EQ(rangeEnd("a\xff"), "b");
  EXPECT_EQ(rangeEnd("a\xfe\xff\xff"), "a\xff");
  // With no byte left to raise there is no successor, and a single zero byte is etcd's way of
  // asking for every key from the start key on.
  EXPECT_EQ(rangeEnd(""), std::string(1, '\0'));
  EXPECT_EQ(rangeEnd("\xff\xff"), std::string(1, '\0'));
}

}  // namespace
}  // namespace etcd
