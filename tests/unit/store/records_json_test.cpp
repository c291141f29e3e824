/*
 * Fixes the JSON form of the release records in both directions. The writing tests compare toJSON
 * output with exact text, so member order, omissions, escapes and indentation all count. The
 * reading tests feed text to fromJSON, whose last argument picks strict reading, which refuses
 * unknown keys, or lenient reading, which skips them; a round-trip test joins the two halves.
 * Reading fills a record supplied by the caller, so what it held beforehand matters: null members
 * leave it alone. Small builders and sampleManifest provide fixtures shared between tests.
 */
#include "store/records_json.h"

#include <gtest/gtest.h>

// Records are built with designated initializers that leave the other members at their
// defaults, which g++ 12 reports under -Wextra.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace store {
namespace {

// A text that doesn't parse is reported as a test failure and replaced by the zero instant, so the
// calling test carries on instead of throwing on an empty value.
json::Instant at(const char* text) {
  auto t = json::parseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(json::Instant{});
}

// A size of 0 is left out of the JSON, so an asset made without one writes just "url" and
// "sha256". A negative size is still written, as the -1 in fullRelease shows.
Asset asset(std::string url, int64_t size = 0) {
  return Asset{.URL = std::move(url), .SHA256 = "ab12", .Size = size};
}

// A release with every member set.
Release fullRelease() {
  return Release{
      .Version = "12.3.1",
      .Build = "b77",
      .ReleasedAt = at("2025-10-15T14:34:56.5+02:00"),
      .NotesURL = "https://example.test/notes?a=1&b=<2>",
      .Assets = std::vector<Asset>{Asset{.URL = "https://dl.example/app.msi",
                                         .SHA256 = "ab12",
                                         .Size = 1024,
                                         .SignatureURL = "https://dl.example/app.sig",
                                         .ContentType = "application/x-msi"},
                                   asset("https://dl.example/app.zip", -1)},
      .Meta = TextMap<std::string>{{"b", "2"}, {"B", "1"}, {"a\xE2\x80\xA8", "x"}},
      .ChannelHint = "stable",
  };
}

// --- writing -------------------------------------------------------------------------------

TEST(RecordsJsonTest, ReleaseMembersInFieldOrderAndOmittedWhenEmpty) {
  // Designated initializers let a row name only the members it cares about; the rest keep their
  // defaults. That is how a row can leave Assets absent, which is different from giving it an
  // empty vector.
  struct Case {
    const char* name;
    Release r;
    const char* want;
  };
  // Version, time and assets are written even when unset: an untouched instant appears as year 1
  // and absent assets as null. Optional members such as build, meta and channel vanish when empty,
  // and meta does so even if the map is present.
  const Case cases[] = {
      {"only the required members",
       Release{.Version = "1.0",
               .ReleasedAt = at("2025-01-02T03:04:05Z"),
               .Assets = std::vector<Asset>{asset("u")}},
       R"({"version":"1.0","released_at":"2025-01-02T03:04:05Z",)"
       R"("assets":[{"url":"u","sha256":"ab12"}]})"},
      {"absent assets are null, empty ones []", Release{.Version = "1"},
       R"({"version":"1","released_at":"0001-01-01T00:00:00Z","assets":null})"},
      {"present but empty list", Release{.Version = "1", .Assets = std::vector<Asset>{}},
       R"({"version":"1","released_at":"0001-01-01T00:00:00Z","assets":[]})"},
      {"present but empty meta is left out",
       Release{.Version = "1", .Assets = std::vector<Asset>{}, .Meta = TextMap<std::string>{}},
       R"({"version":"1","released_at":"0001-01-01T00:00:00Z","assets":[]})"},
      {"every member, meta keys in byte order", fullRelease(),
       R"({"version":"12.3.1","build":"b77","released_at":"2025-10-15T14:34:56.5+02:00",)"
       R"("notes_url":"https://example.test/notes?a=1\u0026b=\u003c2\u003e",)"
       R"("assets":[{"url":"https://dl.example/app.msi","sha256":"ab12","size_bytes":1024,)"
       R"("signature_url":"https://dl.example/app.sig","content_type":"application/x-msi"},)"
       R"({"url":"https://dl.example/app.zip","sha256":"ab12","size_bytes":-1}],)"
       R"("meta":{"B":"1","a\u2028":"x","b":"2"},"channel":"stable"})"},
  };
  // The row name is printed on failure, since the loop would otherwise not tell which row broke.
  for (const Case& c : cases) EXPECT_EQ(toJSON(c.r, false), c.want) << c.name;
}

TEST(RecordsJsonTest, ProductAndManifestMembers) {
  // Releases has no value here, which is written as null. The record created next has an empty
  // map, written as {}, so the file keeps the difference between the two.
  ProductManifest fromFile{.Product = "p"};  // "releases" was missing
  EXPECT_EQ(toJSON(fromFile, false), R"({"product":"p","releases":null})");

  ProductManifest created{.Product = "p", .DefaultChannel = "stable", .Releases = BranchLevel{}};
  EXPECT_EQ(toJSON(created, false), R"({"product":"p","default_channel":"stable","releases":{}})");

  // Null levels stay null; empty levels stay {}.
  ProductManifest levels{
      .Product = "p",
      .DefaultBranch = "12.x",
      .Releases = BranchLevel{
          {"1.x", std::nullopt},
          {"12.x",
           ChannelLevel{{"beta", ArchLevel{}}, {"stable", ArchLevel{{"arm64", std::nullopt}}}}}}};
  // Keys come out in byte order, so "1.x" precedes "12.x" because "." sorts before "2". This is
  // text order, not version order.
  EXPECT_EQ(toJSON(levels, false),
            R"({"product":"p","default_branch":"12.x","releases":{"1.x":null,)"
            R"("12.x":{"beta":{},"stable":{"arm64":null}}}})");

  // Vendor is written even when empty, whereas default_product disappears when blank. The same
  // record is changed step by step below to show null, empty and filled products in turn.
  MultiManifest m{.Vendor = "", .UpdatedAt = at("2025-01-01T00:00:00Z")};
  EXPECT_EQ(toJSON(m, false),
            R"({"vendor":"","updated_at":"2025-01-01T00:00:00Z","products":null})");
  m.Products = ProductMap{};
  m.DefaultProduct = "d";
  EXPECT_EQ(
      toJSON(m, false),
      R"({"vendor":"","updated_at":"2025-01-01T00:00:00Z","default_product":"d","products":{}})");
  m.Products = ProductMap{{"x", std::nullopt}};
  // Cleared so that the member drops out again; the value "d" from the previous step would
  // otherwise still be written.
  m.DefaultProduct.clear();
  EXPECT_EQ(toJSON(m, false),
            R"({"vendor":"","updated_at":"2025-01-01T00:00:00Z","products":{"x":null}})");
}

TEST(RecordsJsonTest, LatestAnswerWritesAllTuple) {
  auto latest = [](std::string_view product, std::string_view branch, std::string_view channel,
                   std::string_view arch, std::string_view bit, std::string_view os,
                   const Release& release) {
    std::string out;
    json::Writer w(out, false);
    writeLatest(w, product, branch, channel, arch, bit, os, release);
    return out;
  };
  // Blank tuple members are still written as "", unlike optional record members, so a reader finds
  // the same keys in the answer whatever their values.
  EXPECT_EQ(latest("", "", "", "", "", "", Release{}),
            R"({"product":"","branch":"","channel":"","arch":"","bit":"","os":"",)"
            R"("release":{"version":"","released_at":"0001-01-01T00:00:00Z","assets":null}})");

  // The release was stored without a channel: none inside "release", the tuple's outside.
  EXPECT_EQ(latest("app", "12.x", "stable", "amd64", "64", "windows",
                   Release{.Version = "1", .Assets = std::vector<Asset>{}}),
            R"({"product":"app","branch":"12.x","channel":"stable","arch":"amd64","bit":"64",)"
            R"("os":"windows","release":{"version":"1","released_at":"0001-01-01T00:00:00Z",)"
            R"("assets":[]}})");
}

// Builds one filled product, one with no releases and one null entry, so a single manifest covers
// a full path down to a release, an empty map and a null. The round-trip test changes its own
// copy, because each call returns a new value.
MultiManifest sampleManifest() {
  Release r = fullRelease();
  // Cleared members are omitted by the writer, which keeps the expected file text short. The
  // channel hint from fullRelease stays and shows up as "channel".
  r.Build.clear();
  r.NotesURL.clear();
  r.Assets = std::vector<Asset>{asset("https://dl.example/app.msi", 1024)};
  r.Meta = TextMap<std::string>{{"a", "b"}};
  return MultiManifest{
      .Vendor = "Acme",
      .UpdatedAt = at("2025-10-15T12:34:56.123Z"),
      .DefaultProduct = "app",
      .Products = ProductMap{
          {"app",
           ProductManifest{
               .Product = "app",
               .DefaultChannel = "stable",
               .Releases =
                   BranchLevel{
                       {"12.x",
                        ChannelLevel{
                            {"stable",
                             ArchLevel{{"amd64", BitLevel{{"64", OSLevel{{"windows", r}}}}}}}}}}}},
          {"empty",
           ProductManifest{
               .Product = "empty", .DefaultChannel = "stable", .Releases = BranchLevel{}}},
          {"gone", std::nullopt},
      }};
}

TEST(RecordsJsonTest, IndentedManifestFileBytes) {
  // The indented form uses two spaces per level, keeps an empty map on one line as {} and ends at
  // the closing brace without a newline. A change to any of these alters the bytes of the manifest
  // and fails here.
  EXPECT_EQ(toJSON(sampleManifest(), true), R"({
  "vendor": "Acme",
  "updated_at": "2025-10-15T12:34:56.123Z",
  "default_product": "app",
  "products": {
    "app": {
      "product": "app",
      "default_channel": "stable",
      "releases": {
        "12.x": {
          "stable": {
            "amd64": {
              "64": {
                "windows": {
                  "version": "12.3.1",
                  "released_at": "2025-10-15T14:34:56.5+02:00",
                  "assets": [
                    {
                      "url": "https://dl.example/app.msi",
                      "sha256": "ab12",
                      "size_bytes": 1024
                    }
                  ],
                  "meta": {
                    "a": "b"
                  },
                  "channel": "stable"
                }
              }
            }
          }
        }
      }
    },
    "empty": {
      "product": "empty",
      "default_channel": "stable",
      "releases": {}
    },
    "gone": null
  }
})");
}

TEST(RecordsJsonTest, ManifestRoundTrips) {
  MultiManifest m = sampleManifest();
  // Texts that need escapes, a null level, null and empty lists, a zero instant elsewhere.
  auto& app = *(*m.Products)["app"];
  (*(*app.Releases)["12.x"])["beta"] = std::nullopt;
  // The version mixes quotes, a backslash, control characters, markup characters and non-ASCII
  // text. The time is the zero instant seen from another zone: 23:00 at -01:00 on the last day of
  // year 0 is midnight UTC on 0001-01-01. Its offset must survive, since the text is compared
  // again after reading. Assets stay absent, so null has to come back as null.
  Release odd{.Version = "\"q\" \\ <&> \n\t\x01 \xE2\x80\xA8 \xC3\xA9",
              .ReleasedAt = at("0000-12-31T23:00:00-01:00"),
              .Meta = TextMap<std::string>{{"", ""}, {"\x7f", "\xF0\x9F\x98\x80"}}};
  (*app.Releases)["9.x"] = ChannelLevel{
      {"stable",
       ArchLevel{{"x86", BitLevel{{"32", OSLevel{{"linux", odd}}}, {"64", std::nullopt}}}}}};
  (*m.Products)["other"] = ProductManifest{.Product = "Other", .DefaultBranch = "main"};

  // Both forms must read back to the same records, so indentation carries no meaning.
  for (bool indent : {true, false}) {
    const std::string text = toJSON(m, indent);
    MultiManifest back;
    auto got = fromJSON(text, back, false);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(back, m) << text;
    // Comparing the records alone could miss a detail their equality ignores; writing them again
    // and matching the text closes that gap.
    EXPECT_EQ(toJSON(back, indent), text);
  }
}

// --- reading -------------------------------------------------------------------------------

TEST(RecordsJsonTest, LenientFileSkipsUnknownKeysAndKeepsNulls) {
  // Mixes the cases lenient reading has to accept: keys in other letter case, unknown members with
  // nested values, and null at several depths.
  const char* text = R"({
    "VENDOR": "v", "Updated_At": "2025-01-01T00:00:00+01:00", "extra": {"deep": [1, {}]},
    "default_product": null,
    "products": {
      "p": {"product": "p", "x": 1, "releases": {
        "b": {"c": null, "d": {"a": {"n": {
          "o": null,
          "w": {"version": "1", "assets": [null, {"url": "u", "junk": [1]}], "meta": {"k": null},
                "released_at": null, "more": true}}}}}}},
      "q": null,
      "r": {"product": "r", "releases": null}
    }})";
  MultiManifest m;
  // Set beforehand to show that a null member doesn't clear a field: the file has
  // "default_product": null, and "kept" is still there afterwards.
  m.DefaultProduct = "kept";
  // Runs the steps separately, parsing to a document and then reading its root, so that a parse
  // error and a read error are reported apart. The false makes the decoder lenient, as it does for
  // fromJSON.
  json::Decoder d(false);
  auto doc = json::parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  ASSERT_TRUE(read(d, doc->root(), m, "")) << d.result().error().message;

  MultiManifest want{
      .Vendor = "v",
      .UpdatedAt = at("2025-01-01T00:00:00+01:00"),
      .DefaultProduct = "kept",
      .Products =
          ProductMap{
              {"p",
               ProductManifest{
                   .Product = "p",
                   .Releases =
                       BranchLevel{
                           {"b",
                            ChannelLevel{
                                {"c", std::nullopt},
                                {"d",
                                 ArchLevel{
                                     {"a",
                                      BitLevel{
                                          {"n",
                                           OSLevel{
                                               {"o", Release{}},
                                               {"w",
                                                Release{
                                                    .Version =
                                                        "1",
                                                    .Assets =
                                                        std::
                                                            vector<Asset>{Asset{}, Asset{.URL = "u"}},
                                                    .Meta = TextMap<std::string>{{"k", ""}},
                                                }},
                                           }}}}}}}}}}},
              {"q", std::nullopt},
              {"r", ProductManifest{.Product = "r"}},
          }};
  // Null means different things by depth. For a product, branch or channel it stays a null entry;
  // for the OS entry "o" and for a list element it becomes a default record; for a meta value it
  // becomes "". On failure the indented JSON of what was read is printed.
  EXPECT_EQ(m, want) << toJSON(m, true);
}

TEST(RecordsJsonTest, DuplicateKeys) {
  // Members of a record: the later one wins, field by field (the object merges).
  PublishRequest p;
  // The second "release" sets only the version, so build "b" from the first one survives. "os" and
  // "OS" are the same member because letter case is ignored, which makes "b" the later value.
  ASSERT_TRUE(fromJSON(R"({"release":{"version":"1","build":"b"},"release":{"version":"2"},)"
                       R"("os":"a","OS":"b"})",
                       p, true));
  EXPECT_EQ(p.Release.Version, "2");
  EXPECT_EQ(p.Release.Build, "b");
  EXPECT_EQ(p.OS, "b");

  // Entries of a map: the last one wins whole.
  MultiManifest m;
  // Unlike members of a record, a repeated map key starts from a new entry, so the default_branch
  // "x" of the first "p" must not show up in the result.
  ASSERT_TRUE(fromJSON(R"({"products":{"p":{"product":"a","default_branch":"x"},)"
                       R"("p":{"product":"b"}}})",
                       m, false));
  ASSERT_TRUE(m.Products.has_value());
  EXPECT_EQ(m.Products->at("p"), (ProductManifest{.Product = "b"}));

  // Two "meta" members add to one map.
  Release r;
  ASSERT_TRUE(fromJSON(R"({"meta":{"k":"1","j":"0"},"meta":{"j":"2"}})", r, true));
  // Key "j" takes the later "2" while "k" stays from the first object. The extra parentheses are
  // needed because the macro would otherwise split its argument at the commas inside the braces.
  EXPECT_EQ(r.Meta, (TextMap<std::string>{{"k", "1"}, {"j", "2"}}));
}

TEST(RecordsJsonTest, NullLeavesFieldsAsTheyWere) {
  // Starts from a release with each member filled, so a null that cleared or reset one of them
  // would make the comparison with the copy fail.
  Release r = fullRelease();
  const Release before = r;
  ASSERT_TRUE(fromJSON(R"({"version":null,"build":null,"released_at":null,"notes_url":null,)"
                       R"("assets":null,"meta":null,"channel":null})",
                       r, true));
  EXPECT_EQ(r, before);
  // A null in place of the whole object is accepted as well, even in strict mode, and changes
  // nothing.
  ASSERT_TRUE(fromJSON("null", r, true));
  EXPECT_EQ(r, before);
}

TEST(RecordsJsonTest, PublishRequestStrictAndCaseBlind) {
  PublishRequest p;
  // Strict mode still ignores letter case in member names. The keys inside "meta" are data rather
  // than members, so "Free Key" is neither refused as unknown nor folded to lowercase.
  auto got = fromJSON(R"({"Product":"app","BRANCH":"12.x","channel":"stable","Arch":"amd64",)"
                      R"("bIt":"64","os":"windows","Release":{"VERSION":"1","channel":"beta",)"
                      R"("Released_At":"2025-10-15T14:34:56.5+02:00","meta":{"Free Key":"v"},)"
                      R"("Assets":[{"URL":"u","Sha256":"s","SIZE_BYTES":3}]}})",
                      p, true);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(p.Product, "app");
  EXPECT_EQ(p.Branch, "12.x");
  EXPECT_EQ(p.Channel, "stable");
  EXPECT_EQ(p.Arch, "amd64");
  EXPECT_EQ(p.Bit, "64");
  EXPECT_EQ(p.OS, "windows");
  EXPECT_EQ(p.Release,
            (Release{.Version = "1",
                     .ReleasedAt = at("2025-10-15T14:34:56.5+02:00"),
                     .Assets = std::vector<Asset>{Asset{.URL = "u", .SHA256 = "s", .Size = 3}},
                     .Meta = TextMap<std::string>{{"Free Key", "v"}},
                     .ChannelHint = "beta"}));
  // The instant is written back as it was sent.
  EXPECT_EQ(toJSON(p.Release, false).find(R"("released_at":"2025-10-15T14:34:56.5+02:00")") !=
                std::string::npos,
            true);
}

TEST(RecordsJsonTest, StrictRefusesUnknownKeysAtEveryLevel) {
  // An unknown key is refused whatever its value, null included, and also in a later list element.
  // A quote inside the key is escaped in the message, and "releasé" shows that ignoring letter
  // case doesn't extend to accents.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"product":"p","x":1})", R"(json: unknown field "x")"},
      {R"({"release":{"version":"1","foo":{}}})", R"(json: unknown field "foo")"},
      {R"({"release":{"assets":[{"url":"u"},{"bar":null}]}})", R"(json: unknown field "bar")"},
      {R"({"re\"lease":1})", R"(json: unknown field "re\"lease")"},
      {R"({"releasé":1})", R"(json: unknown field "releasé")"},
  };
  for (auto [body, want] : cases) {
    PublishRequest p;
    auto got = fromJSON(body, p, true);
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_EQ(got.error().message, want);
    // The same body is fine when read leniently.
    PublishRequest q;
    // Uses a second request, so nothing left over from the refused read can affect the lenient
    // one.
    EXPECT_TRUE(fromJSON(body, q, false).has_value()) << body;
  }
}

TEST(RecordsJsonTest, SizeBytesMustBeAnInt64) {
  // The accepted values reach up to the int64 maximum. "-0" reads as plain 0, and null leaves the
  // size at its initial 0.
  const std::pair<const char*, int64_t> ok[] = {
      {"0", 0}, {"-1", -1}, {"-0", 0}, {"9223372036854775807", INT64_MAX}, {"null", 0}};
  for (auto [literal, want] : ok) {
    PublishRequest p;
    auto got = fromJSON(std::string(R"({"release":{"assets":[{"size_bytes":)") + literal + "}]}}",
                        p, true);
    ASSERT_TRUE(got.has_value()) << literal << ": " << got.error().message;
    EXPECT_EQ(p.Release.Assets->at(0).Size, want);
  }
  // A fraction or an exponent is refused by its form, so 1e3 fails although it equals 1000.
  // 9223372036854775808 is one above the int64 maximum and must be an error instead of wrapping to
  // a negative size.
  const std::pair<const char*, const char*> bad[] = {
      {"1.5",
       "json: cannot unmarshal number 1.5 into field release.assets.size_bytes of type int64"},
      {"1e3",
       "json: cannot unmarshal number 1e3 into field release.assets.size_bytes of type int64"},
      {"9223372036854775808",
       "json: cannot unmarshal number 9223372036854775808 into field release.assets.size_bytes "
       "of type int64"},
      {"\"12\"",
       "json: cannot unmarshal string into field release.assets.size_bytes of type int64"},
  };
  for (auto [literal, want] : bad) {
    PublishRequest p;
    auto got = fromJSON(std::string(R"({"release":{"assets":[{"size_bytes":)") + literal + "}]}}",
                        p, true);
    ASSERT_FALSE(got.has_value()) << literal;
    EXPECT_EQ(got.error().message, want);
  }
}

TEST(RecordsJsonTest, ReadErrors) {
  // Input with no value at all gives "EOF", while input that stops inside one gives "unexpected
  // EOF". Type errors name the path through the members, but list positions and map keys are left
  // out: a bad first asset is reported as release.assets and a bad value under "a" as
  // release.meta. The last row uses 29 February in 2025, which isn't a leap year.
  const std::pair<const char*, const char*> cases[] = {
      {"", "EOF"},
      {" \n ", "EOF"},
      {R"({"product":)", "unexpected EOF"},
      {R"({"release":{"assets":[)", "unexpected EOF"},
      {"[]", "json: cannot unmarshal array into value of type object"},
      {R"({"product":5})", "json: cannot unmarshal number into field product of type string"},
      {R"({"release":[]})", "json: cannot unmarshal array into field release of type object"},
      {R"({"release":{"assets":{}}})",
       "json: cannot unmarshal object into field release.assets of type array"},
      {R"({"release":{"assets":["u"]}})",
       "json: cannot unmarshal string into field release.assets of type object"},
      {R"({"release":{"meta":{"a":1}}})",
       "json: cannot unmarshal number into field release.meta of type string"},
      {R"({"release":{"released_at":"2025-02-29T00:00:00Z"}})",
       "parsing time \"2025-02-29T00:00:00Z\": day out of range"},
  };
  for (auto [body, want] : cases) {
    PublishRequest p;
    auto got = fromJSON(body, p, true);
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_EQ(got.error().message, want) << body;
  }
  PublishRequest p;
  auto got = fromJSON(R"({"release":{"released_at":1}})", p, true);
  ASSERT_FALSE(got.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test; the end of the
  // message is left open.
  EXPECT_EQ(
      got.error().message.rfind("json: cannot unmarshal number into field release.released_at", 0),
      0u)
      << got.error().message;
}

TEST(RecordsJsonTest, OnlyTheFirstValueIsRead) {
  PublishRequest p;
  // Reading stops after the first complete value. The second object and the broken text behind it
  // are neither merged nor reported, so this call can't be used to detect trailing data.
  EXPECT_TRUE(fromJSON(R"({"product":"a"} {"product":"b"} trailing {)", p, true).has_value());
  EXPECT_EQ(p.Product, "a");
}

TEST(RecordsJsonTest, DeepNestingIsAnError) {
  // The 2000 brackets are balanced, so the text isn't truncated. Strict mode could already refuse
  // the unknown "x", which makes the lenient pass the telling one: there the value would be
  // skipped, and the depth alone has to cause the error.
  std::string body =
      R"({"product":"p","x":)" + std::string(2000, '[') + std::string(2000, ']') + "}";
  for (bool strict : {true, false}) {
    PublishRequest p;
    auto got = fromJSON(body, p, strict);
    ASSERT_FALSE(got.has_value());
    // Rules out a depth failure being reported as if the input had ended early.
    EXPECT_NE(got.error().message, "unexpected EOF");
  }
}

TEST(RecordsJsonTest, OlderLayouts) {
  const char* channelFile =
      R"({"vendor":"v","product":"p","default_branch":"12.x","default_channel":" beta ",
    "updated_at":"2024-01-01T00:00:00Z","releases":{"12.x":{"stable":{"amd64":{"64":{
      "windows":{"version":"1","channel":"stable"}}}}}},"unknown":{}})";
  ChannelLayout s;
  ASSERT_TRUE(fromJSON(channelFile, s, false).has_value());
  EXPECT_EQ(s.Vendor, "v");
  EXPECT_EQ(s.Product, "p");
  EXPECT_EQ(s.DefaultBranch, "12.x");
  // Reading keeps the surrounding spaces. Treating a blank channel as missing is left to the
  // conversion that follows, so the reader must not trim.
  EXPECT_EQ(s.DefaultChannel, " beta ");
  EXPECT_EQ(s.UpdatedAt, at("2024-01-01T00:00:00Z"));
  EXPECT_EQ(
      s.Releases,
      (ReleasesTree{BranchLevel{
          {"12.x",
           ChannelLevel{
               {"stable",
                ArchLevel{{"amd64",
                           BitLevel{{"64", OSLevel{{"windows",
                                                    Release{.Version = "1",
                                                            .ChannelHint = "stable"}}}}}}}}}}}}));

  // This layout has no channel level: architectures sit directly under the branch. The map is one
  // level shallower than in the channel layout, and "1.x" shows that an empty branch is kept.
  const char* oldestFile = R"({"vendor":"v","product":"p","default_branch":"12.x",
    "releases":{"12.x":{"amd64":{"64":{"windows":{"version":"1"}}}},"1.x":{}}})";
  OldestLayout o;
  ASSERT_TRUE(fromJSON(oldestFile, o, false).has_value());
  EXPECT_EQ(o.Product, "p");
  // The file has no "updated_at", so the instant keeps its zero value; absence isn't an error.
  EXPECT_TRUE(o.UpdatedAt.isZero());
  EXPECT_EQ(
      o.Releases,
      (std::optional<OldestBranchLevel>{OldestBranchLevel{
          {"1.x", ArchLevel{}},
          {"12.x", ArchLevel{{"amd64", BitLevel{{"64", OSLevel{{"windows",
                                                                Release{.Version = "1"}}}}}}}}}}));

  // A file of the oldest layout holding a release does not read as the channel layout.
  ChannelLayout wrong;
  // With the extra level, "amd64" is taken as a channel, "64" as an architecture, "windows" as a
  // bit and "version" as an OS, so the string "1" stands where a release object must be. That
  // mismatch is what tells the layouts apart, and it needs a release: empty branches such as "1.x"
  // would fit both.
  auto got = fromJSON(oldestFile, wrong, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            "json: cannot unmarshal string into field releases of type object");

  // A present "updated_at" must be an instant.
  OldestLayout badTime;
  // A string that isn't a time and a number are both refused, one in each older layout, so a
  // damaged date can't pass as a missing one.
  EXPECT_FALSE(fromJSON(R"({"updated_at":"yesterday"})", badTime, false).has_value());
  ChannelLayout badTime2;
  EXPECT_FALSE(fromJSON(R"({"updated_at":12})", badTime2, false).has_value());
}

}  // namespace
}  // namespace store
