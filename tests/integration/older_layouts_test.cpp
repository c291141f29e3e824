// Manifest files of the older layouts, and damaged files, at start-up.
#include <gtest/gtest.h>

#include "harness.h"

namespace itest {
namespace {

// Starts agents on manifest files written in earlier layouts or damaged, and checks what is served
// and what is left on disk. Each agent gets the fixture's contents as a file of its own. An old
// layout is converted in memory at start, and the file changes with the first write; a damaged one
// stops the start.
Agent::Options fixture(const std::string& name) {
  Agent::Options o;
  o.writeManifest = true;
  o.manifest = readFile(std::string(FIXTURES_DIR) + "/" + name);
  return o;
}

TEST(OlderLayouts, ChannelLayoutIsServedConvertedAndWrittenOnFirstChange) {
  Agent a(fixture("channel-layout.json"));
  // Taken before the start, so the later comparison would show any rewrite during loading.
  const std::string original = a.manifestFile();
  ASSERT_TRUE(a.start()) << a.stderrText();
  EXPECT_EQ(a.get("/v1/products").body, R"({"default":"Legacy","products":["Legacy"]})");
  EXPECT_EQ(a.get("/v1/branches").body, R"({"branches":["12.x"]})");
  auto m = a.get("/v1/manifest?product=Legacy").body;
  EXPECT_TRUE(m.starts_with(
      R"({"product":"Legacy","default_branch":"12.x","default_channel":"beta","releases":{"12.x":{"beta":{"amd64":{"64":{"windows":{"version":"12.1.0","released_at":"2024-05-01T09:00:00+02:00")"))
      << m;
  // For a product the file does not have, the answer begins with the document's own fields.
  auto whole = a.get("/v1/manifest?product=none").body;
  EXPECT_TRUE(whole.starts_with(R"({"vendor":"Old Vendor","updated_at":")")) << whole;
  EXPECT_EQ(whole.find("2024-05-01T10:00:00Z"),
            std::string::npos);  // conversion time, not the file's
  // Product, branch and channel are left out, so the defaults decide: Legacy, 12.x and beta.
  auto latest = a.get("/v1/latest?arch=amd64&bit=64&os=windows");
  EXPECT_EQ(latest.status, 200);
  EXPECT_NE(latest.body.find(R"("branch":"12.x","channel":"beta")"), std::string::npos);
  EXPECT_EQ(a.manifestFile(), original);  // untouched until the first change

  // Posting a product that already exists is enough to have the file written in the current
  // layout, which the restart then loads.
  ASSERT_EQ(a.post("/v1/products", R"({"product":"Legacy"})").status, 200);
  EXPECT_NE(a.manifestFile().find("\n  \"products\": {"), std::string::npos);
  ASSERT_TRUE(a.restart());
  EXPECT_EQ(a.get("/v1/latest/Legacy/12.x/beta/amd64/64/windows").status, 200);
}

TEST(OlderLayouts, OldestLayoutGetsTheStableChannel) {
  Agent a(fixture("oldest-layout.json"));
  ASSERT_TRUE(a.start()) << a.stderrText();
  EXPECT_EQ(a.get("/v1/branches?product=Ancient").body, R"({"branches":["0.x","1.x"]})");
  auto r = a.get("/v1/latest/Ancient/1.x/stable/386/32/linux");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.ends_with(R"(,"channel":"stable"}})")) << r.body;
  // A branch without releases is kept too, with an empty stable channel.
  EXPECT_NE(a.get("/v1/manifest").body.find(R"("0.x":{"stable":{}})"), std::string::npos);
  // The body names no product, so the release goes to the default one and is found under Ancient
  // after the restart.
  ASSERT_EQ(
      a.post(
           "/v1/publish",
           R"({"branch":"2.x","channel":"rc","arch":"amd64","bit":"64","os":"linux","release":{"version":"2","released_at":"2025-01-01T00:00:00Z","assets":[{"url":"u","sha256":"s"}]}})")
          .status,
      200);
  ASSERT_TRUE(a.restart());
  EXPECT_EQ(a.get("/v1/latest/Ancient/1.x/stable/386/32/linux").status, 200);
  EXPECT_EQ(a.get("/v1/latest/Ancient/2.x/rc/amd64/64/linux").status, 200);
}

TEST(OlderLayouts, DamagedFilesAreRefusedAndLeftAlone) {
  for (const char* name : {"damaged-current.json", "damaged-channel-layout.json"}) {
    Agent a(fixture(name));
    const std::string original = a.manifestFile();
    EXPECT_FALSE(a.start()) << name;
    EXPECT_EQ(a.wait(), 1) << name;
    // The message must come from loading the manifest, so an exit with code 1 for another reason
    // does not pass.
    EXPECT_NE(a.stderrText().find("load manifest: invalid manifest json: "), std::string::npos)
        << a.stderrText();
    EXPECT_EQ(a.manifestFile(), original) << name;
  }
}

}  // namespace
}  // namespace itest
