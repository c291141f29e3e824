#include "api/entity_tag.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace api {
namespace {

TEST(EntityTag, QuotedLowercaseSha256) {
  EXPECT_EQ(entityTag(""), "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"");
  EXPECT_EQ(entityTag(R"({"status":"ok"})").size(), 66u);
}

TEST(EtagMatches, AnyListEntryWeakOrQuotedDigitsInTheirCase) {
  const std::string tag = entityTag("x");
  const std::string digits = tag.substr(1, 64);
  std::string upper = digits;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string header;
    bool want;
  } cases[] = {
      {"", false},
      {tag, true},
      {"W/" + tag, true},
      {digits, true},
      {"\"\"" + digits + "\"\"", true},
      {"\"a\",, " + tag, true},
      {" \t" + tag + " ", true},
      {"w/" + tag, false},
      {"*", false},
      {upper, false},
      {"\"a\", \"b\"", false},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.headers.push_back({"If-None-Match", c.header});
    if (c.header.empty()) r.headers.clear();
    EXPECT_EQ(etagMatches(r, tag), c.want) << c.header;
  }
}

}  // namespace
}  // namespace api
