/*
 * Checks how opening a store turns a manifest file into records: the current layout, two older
 * layouts that are converted, and damaged input that is refused. In the table test, load writes
 * each row's text to a temporary file, opens a store on it and returns the error with the records,
 * and summary flattens those records into one line for comparison. Two tests build a store
 * directly, one on a path with no file and one that goes on to publish into a manifest holding
 * nulls. In both, open comes before the snapshot is inspected or a change is applied.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "process.h"
#include "store/records_json.h"
#include "store/store.h"
#include "store_state.h"

namespace store {
namespace {

using support::applyNow;
using support::recordsOf;

namespace fs = std::filesystem;

// Both members are filled even after a failed open, because load takes the snapshot either way.
// Look at error before drawing conclusions from m.
struct Loaded {
  std::string error;  // "" when loaded
  MultiManifest m;
};

// Runs one open on a file holding exactly content. The product argument is the name conversion can
// fall back on: "{}" loaded with "YourProduct" gives one product of that name, which is also the
// default.
Loaded load(const std::string& content, const std::string& product = "YourProduct") {
  const support::TempDir dir("load-test");
  const std::string path = dir / "m.json";
  // The unnamed stream is closed at the end of this statement, so the bytes are written out before
  // open reads them. Binary mode prevents newline translation, which would upset the byte
  // comparison below.
  std::ofstream(path, std::ios::binary) << content;
  // "EnvVendor" appears in no expected summary. A file without a vendor loads with an empty one,
  // so a constructor value leaking into loaded records would fail the comparison.
  Store st(path, "EnvVendor", product);
  auto r = st.open();
  Loaded out{r ? "" : r.error().message, recordsOf(*st.snapshot())};
  // Loading never writes the file.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // This runs for refused files too, so a damaged manifest must also stay byte for byte as it was.
  EXPECT_EQ(ss.str(), content);
  return out;
}

// The products of a manifest as "name(branch,channel):releases-json" lines, for comparison.
std::string summary(const MultiManifest& m) {
  std::string s = "vendor=" + m.Vendor + " default=" + m.DefaultProduct;
  // Null is spelled out here and at the levels below, while an empty map prints as {}. Keeping
  // them apart matters because a null "products" and an empty one load differently.
  if (!m.Products) return s + " products=null";
  for (const auto& [k, p] : *m.Products) {
    s += " [" + k + "]";
    if (!p) {
      s += "null";
      continue;
    }
    s += p->Product + "(" + p->DefaultBranch + "," + p->DefaultChannel + "):";
    // The writer appends to s itself, so the JSON lands right after the colon. Don't append to s
    // by hand until the releases value is finished.
    json::Writer w(s, false);
    if (p->Releases) {
      w.beginObject();
      for (const auto& [b, c] : *p->Releases) {
        w.key(b);
        if (!c) {
          w.null();
          continue;
        }
        w.beginObject();
        for (const auto& [ch, a] : *c) {
          w.key(ch);
          if (!a) {
            w.null();
            continue;
          }
          w.beginObject();
          for (const auto& [ar, n] : *a) {
            w.key(ar);
            if (!n) {
              w.null();
              continue;
            }
            w.beginObject();
            for (const auto& [bit, o] : *n) {
              w.key(bit);
              if (!o) {
                w.null();
                continue;
              }
              w.beginObject();
              for (const auto& [os, r] : *o) {
                w.key(os);
                // A release shrinks to its version and channel hint. The same release gives "1.0/"
                // from the channel layout, where the hint stays blank, and "1.0/stable" from the
                // oldest layout, where conversion sets it.
                w.string(r.Version + "/" + r.ChannelHint);
              }
              w.endObject();
            }
            w.endObject();
          }
          w.endObject();
        }
        w.endObject();
      }
      w.endObject();
    } else {
      w.null();
    }
  }
  return s;
}

// Has no "channel" member, so a hint showing up in a summary was added by conversion, not read
// from the file.
constexpr const char* kRelease =
    R"({"version":"1.0","released_at":"2025-01-02T03:04:05Z","assets":[{"url":"u","sha256":"s"}]})";

// Replaces the first REL only, and the template must contain one: without it find returns npos and
// replace throws std::out_of_range. Lowercase "releases" doesn't match.
std::string withRelease(std::string tmpl) {
  auto at = tmpl.find("REL");
  return tmpl.replace(at, 3, kRelease);
}

TEST(LoadIfExists, MissingFileKeepsTheNewStore) {
  Store st("/tmp/definitely/missing/m.json", "V", "P");
  EXPECT_TRUE(st.open());
  // With no file to read, the default product is the one given to the constructor.
  EXPECT_EQ(st.snapshot()->DefaultProduct, "P");
}

// The rows fix how a layout is recognised. A non-null "products" means current, even when empty,
// and nothing is filled in; a null one is converted, so default "d" gives way to "App". In the
// channel layout a blank default channel becomes "stable", but " beta " keeps its spaces. In the
// oldest layout a blank product falls back to the app product, then to "Product".
TEST(LoadIfExists, LayoutsAndConversions) {
  struct Case {
    const char* name;
    std::string file;
    std::string product;  // APP_PRODUCT
    std::string want;     // summary, or "ERR:" + start of the error
  } cases[] = {
      {"empty file", "", "YourProduct", "ERR:invalid manifest json: EOF"},
      {"array", "[]", "YourProduct", "ERR:invalid manifest json: "},
      {"text", "\"x\"", "YourProduct", "ERR:invalid manifest json: "},
      {"truncated", "{\"products\":{", "YourProduct", "ERR:invalid manifest json: unexpected EOF"},
      {"null", "null", "YourProduct",
       "vendor= default=YourProduct [YourProduct]YourProduct(,stable):{}"},
      {"empty object", "{}", "YourProduct",
       "vendor= default=YourProduct [YourProduct]YourProduct(,stable):{}"},
      {"unknown members only", R"({"x":1,"y":{"z":2}})", "  ",
       "vendor= default=Product [Product]Product(,stable):{}"},
      {"current, products only", R"({"products":{}})", "YourProduct", "vendor= default="},
      {"current", R"({"vendor":"V","default_product":"p","products":{"p":{"product":"p"}}})",
       "YourProduct", "vendor=V default=p [p]p(,):null"},
      {"current with null entry", R"({"products":{"x":null}})", "YourProduct",
       "vendor= default= [x]null"},
      {"products null", R"({"vendor":"V","default_product":"d","products":null})", "App",
       "vendor=V default=App [App]App(,stable):{}"},
      {"channel layout",
       withRelease(R"({"vendor":"V","product":"p","default_branch":"1.x","default_channel":"beta",
           "releases":{"1.x":{"beta":{"amd64":{"64":{"linux":REL}}}}}})"),
       "YourProduct",
       R"(vendor=V default=p [p]p(1.x,beta):{"1.x":{"beta":{"amd64":{"64":{"linux":"1.0/"}}}}})"},
      {"channel layout without product", R"({"releases":{}})", "YourProduct",
       "vendor= default= [](,stable):{}"},
      {"channel layout, blank default channel",
       R"({"product":"p","default_channel":"  ","releases":{}})", "YourProduct",
       "vendor= default=p [p]p(,stable):{}"},
      {"channel layout, padded default channel",
       R"({"product":"p","default_channel":" beta ","releases":{}})", "YourProduct",
       "vendor= default=p [p]p(, beta ):{}"},
      {"oldest layout",
       withRelease(
           R"({"vendor":"V","product":"  ","releases":{"12.x":{"amd64":{"64":{"windows":REL}}},"1.x":{}}})"),
       "YourProduct",
       R"(vendor=V default=YourProduct [YourProduct]YourProduct(,stable):{"1.x":{"stable":{}},"12.x":{"stable":{"amd64":{"64":{"windows":"1.0/stable"}}}}})"},
      {"oldest layout, app product blank",
       withRelease(R"({"releases":{"1.x":{"amd64":{"64":{"windows":REL}}}}})"), " ",
       R"(vendor= default=Product [Product]Product(,stable):{"1.x":{"stable":{"amd64":{"64":{"windows":"1.0/stable"}}}}})"},
      {"bad updated_at", R"({"updated_at":"yesterday"})", "YourProduct",
       "ERR:invalid manifest json: "},
      // Damaged files are refused rather than converted into something that loses data.
      {"current, damaged product", R"({"products":{"p":{"product":5}}})", "YourProduct",
       "ERR:invalid manifest json: json: cannot unmarshal"},
      {"current, damaged default product", R"({"default_product":1,"products":{}})", "YourProduct",
       "ERR:invalid manifest json: json: cannot unmarshal"},
      {"current, damaged instant",
       R"({"products":{"p":{"releases":{"b":{"stable":{"amd64":{"64":{"linux":{"released_at":"x"}}}}}}}}})",
       "YourProduct", "ERR:invalid manifest json: parsing time"},
      {"channel layout, damaged release",
       R"({"product":"p","releases":{"1.x":{"stable":{"amd64":{"64":{"linux":{"version":5}}}}}}})",
       "YourProduct", "ERR:invalid manifest json: json: cannot unmarshal"},
      {"channel layout, one damaged of two",
       withRelease(
           R"({"product":"p","releases":{"1.x":{"stable":{"amd64":{"64":{"linux":REL,"windows":"x"}}}}}})"),
       "YourProduct", "ERR:invalid manifest json: json: cannot unmarshal"},
  };
  for (const auto& c : cases) {
    Loaded got = load(c.file, c.product);
    if (c.want.starts_with("ERR:")) {
      // substr(4) drops the "ERR:" marker. Only the start of the message is compared, so a row may
      // leave the parser's detail open.
      EXPECT_TRUE(got.error.starts_with(c.want.substr(4))) << c.name << ": " << got.error;
    } else {
      EXPECT_EQ(got.error, "") << c.name;
      EXPECT_EQ(summary(got.m), c.want) << c.name;
    }
  }
}

// Guards the choice between the two older layouts. Read one level too deep, "linux" would be a bit
// and its members OS entries; "meta" is an object and could pass for a release, but the string "1"
// under "version" can't.
TEST(LoadIfExists, OldestReleaseWithMetaIsStillConverted) {
  Loaded got = load(
      R"({"product":"p","releases":{"1.x":{"amd64":{"64":{"linux":{"version":"1","meta":{"k":"v"}}}}}}})");
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(
      summary(got.m),
      R"(vendor= default=p [p]p(,stable):{"1.x":{"stable":{"amd64":{"64":{"linux":"1/stable"}}}}})");
}

TEST(LoadIfExists, NullEntriesNeverBreakOperations) {
  const support::TempDir dir("load-test");
  const std::string path = dir / "m.json";
  std::ofstream(path)
      << R"({"default_product":"x","products":{"x":null,"y":{"product":"y","releases":{"1.x":null}}}})";
  Store st(path, "V", "P");
  ASSERT_TRUE(st.open());
  // Takes a fresh snapshot on each call, so it sees changes applied since the previous one. The
  // rest of the tuple matches the publish request built below.
  auto found = [&](std::string_view product) {
    return bool(st.snapshot()->latest(product, "1.x", "stable", "amd64", "64", "linux"));
  };
  EXPECT_EQ(st.snapshot()->product(""), nullptr);  // an entry without a record is no product
  // A branch whose level is null is still listed, although no release can be found under it.
  EXPECT_EQ(*st.snapshot()->branches("y"), std::vector<std::string>{"1.x"});
  EXPECT_FALSE(found("y"));
  PublishRequest p;
  p.Product = "y";
  p.Branch = "1.x";
  p.Channel = "stable";
  p.Arch = "amd64";
  p.Bit = "64";
  p.OS = "linux";
  p.Release.Version = "1";
  p.Release.ReleasedAt = json::Instant::nowUTC();
  // emplace gives the optional list a value first; until then there is no vector to push into.
  p.Release.Assets.emplace().push_back(Asset{"u", "s"});
  ASSERT_TRUE(applyNow(st, Publish{p}));
  p.Product = "";  // the default "x" has no record: created by the product-creation rule
  ASSERT_TRUE(applyNow(st, Publish{p}));
  EXPECT_TRUE(found("x"));
  EXPECT_TRUE(found("y"));
  // Updating "x" works now that the publish above has given it a record, and "2.x" is a branch
  // nothing was published to.
  ASSERT_TRUE(applyNow(st, UpsertProduct{"x", "2.x", ""}));
}

}  // namespace
}  // namespace store
