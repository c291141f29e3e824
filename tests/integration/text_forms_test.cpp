// Texts at the edges of the JSON and instant grammars, through bodies and the manifest file,
// against the real binary.
#include <gtest/gtest.h>

#include "harness.h"

namespace itest {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The content goes in as raw text and not as a parsed value, so a test can hand the agent a file
// that is not valid JSON.
Agent::Options withFile(const std::string& content) {
  Agent::Options o;
  o.writeManifest = true;
  o.manifest = content;
  return o;
}

std::string publishBody(const std::string& version, const std::string& releasedAt,
                        const std::string& metaKey) {
  return R"({"branch":"1.x","channel":"stable","arch":"amd64","bit":"64","os":"linux",)"
         R"("release":{"version":")" +
         version + R"(","released_at":")" + releasedAt +
         R"(","assets":[{"url":"u","sha256":"s"}],"meta":{")" + metaKey + R"(":"v"}}})";
}

// The publish that goes with this path names no product in its body or its query, so its release
// is looked up under YourProduct.
const char kLatest[] = "/v1/latest/YourProduct/1.x/stable/amd64/64/linux";

// A file in the current layout with one release of product P.
std::string fileWith(const std::string& productKey, const std::string& updatedAt,
                     const std::string& releasedAt) {
  // The two instants sit at different depths, updated_at at the top and released_at inside the
  // release, so a test can check each place on its own.
  return R"({"vendor": "V", "updated_at": ")" + updatedAt + R"(", "products": {")" + productKey +
         R"(": {"product": "P", "default_channel": "stable", "releases": {"1.x": {"stable": )"
         R"({"amd64": {"64": {"linux": {"version": "1", "released_at": ")" +
         releasedAt + R"(", "assets": [{"url": "u", "sha256": "s"}]}}}}}}}}})";
}

TEST(TextForms, LoneSurrogateEscapesInABodyBecomeReplacement) {
  Agent a;
  ASSERT_TRUE(a.start()) << a.stderrText();
  auto r = a.post("/v1/publish", publishBody(R"(1\ud800)", "2025-10-15T12:34:56Z", R"(k\udfff)"));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string latest = a.get(kLatest).body;
  EXPECT_NE(latest.find(R"("version":"1)" + kReplacement + "\""), std::string::npos) << latest;
  EXPECT_NE(latest.find(R"("meta":{"k)" + kReplacement + R"(":"v"})"), std::string::npos) << latest;
  // A proper pair stays the character it encodes.
  ASSERT_EQ(a.post("/v1/config", R"({"Vendor":"\ud83d\ude00"})").status, 200);
  // The pair decodes as 0x10000 + (0x3D << 10) + 0x200 = U+1F600, which is F0 9F 98 80 in UTF-8.
  // The file has a space after the colon, unlike the HTTP bodies searched above.
  EXPECT_NE(a.manifestFile().find("\"vendor\": \"\xF0\x9F\x98\x80\""), std::string::npos);
  // An unknown key of a strict body is named with the replacement.
  r = a.post("/v1/products", R"({"x\ud800":1})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "invalid json: json: unknown field \"x" + kReplacement + "\"\n");
}

TEST(TextForms, LoneSurrogateEscapesInTheFileLoad) {
  Agent a(withFile(fileWith(R"(P\ud800)", "2025-10-15T12:34:56Z", "2025-10-15T12:34:56Z")));
  ASSERT_TRUE(a.start()) << a.stderrText();
  EXPECT_EQ(a.get("/v1/products").body,
            R"({"default":"","products":["P)" + kReplacement + R"("]})");
}

TEST(TextForms, LowerCaseInstantLettersAreReadAndWrittenUpperCase) {
  // The two instants also differ in form, one with a fraction and one with an offset. Both parts
  // must come back as given: +02:00 is not turned into UTC.
  Agent a(withFile(fileWith("P", "2025-10-15t12:34:56.5z", "2024-05-01t09:00:00+02:00")));
  ASSERT_TRUE(a.start()) << a.stderrText();
  EXPECT_NE(
      a.get("/v1/manifest?product=none").body.find(R"("updated_at":"2025-10-15T12:34:56.5Z")"),
      std::string::npos);
  EXPECT_NE(a.get("/v1/latest/P/1.x/stable/amd64/64/linux")
                .body.find(R"("released_at":"2024-05-01T09:00:00+02:00")"),
            std::string::npos);

  ASSERT_EQ(a.post("/v1/publish?product=Q", publishBody("2", "2025-10-15t12:34:56z", "k")).status,
            200);
  EXPECT_NE(a.get("/v1/latest/Q/1.x/stable/amd64/64/linux")
                .body.find(R"("released_at":"2025-10-15T12:34:56Z")"),
            std::string::npos);
  // The file began with a lower-case t in this instant, so finding the upper-case form shows that
  // the publish made the agent write the whole file anew, product P included.
  EXPECT_NE(a.manifestFile().find(R"("released_at": "2024-05-01T09:00:00+02:00")"),
            std::string::npos);
}

TEST(TextForms, TrailingDataAfterTheFileValueStopsStartUp) {
  const std::string valid = fileWith("P", "2025-10-15T12:34:56Z", "2025-10-15T12:34:56Z");
  // The short texts end their first value early and the last two follow a complete manifest, so
  // the refusal is tested whether or not the first value would have been usable.
  for (const std::string& content :
       {std::string("{}}"), std::string(R"({"a":"b"}/**/)"), std::string(R"({"a": true} "x")"),
        std::string("{} #"), valid + "\n}", valid + " {}"}) {
    SCOPED_TRACE(content);
    Agent a(withFile(content));
    EXPECT_FALSE(a.start());
    EXPECT_EQ(a.wait(), 1);
    // The message is matched in two pieces because the offending character and its offset differ
    // from case to case.
    EXPECT_NE(a.stderrText().find("load manifest: invalid manifest json: invalid character "),
              std::string::npos)
        << a.stderrText();
    EXPECT_NE(a.stderrText().find(" after top-level value at offset "), std::string::npos);
    // A refused start must leave the file byte for byte as it was, so that its owner can still
    // repair it.
    EXPECT_EQ(a.manifestFile(), content);
  }
  // White space after the value is no damage.
  Agent a(withFile(valid + " \n\t\r\n"));
  EXPECT_TRUE(a.start()) << a.stderrText();
}

}  // namespace
}  // namespace itest
