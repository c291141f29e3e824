// Flag parsing of the commands: both spellings, repetition, and every refusal.
#include "cli/args.h"

#include <gtest/gtest.h>

namespace {

const cli::Flag kFlags[] = {
    {.name = "server", .required = true},
    {.name = "meta", .repeated = true},
    {.name = "insecure", .takesValue = false},
};

error::Result<cli::Args> parse(std::vector<std::string> words) {
  static std::vector<std::string> keep;
  keep = std::move(words);
  std::vector<char*> argv;
  for (auto& w : keep) argv.push_back(w.data());
  return cli::Args::parse(argv, kFlags);
}

TEST(Args, ReadsBothSpellingsAndRepeats) {
  auto a = parse({"--server", "http://h", "--meta=a=1", "--meta", "b=", "--insecure"});
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->get("server"), "http://h");
  EXPECT_EQ(a->all("meta"), (std::vector<std::string>{"a=1", "b="}));
  EXPECT_TRUE(a->has("insecure"));
  EXPECT_EQ(a->get("absent"), "");
  EXPECT_TRUE(parse({"--server="})) << "an empty value is a value";
}

TEST(Args, RefusesWithTheFlagNamed) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--server", "s", "--colour", "red"}, "unknown flag: --colour"},
      {{"--server"}, "missing value for --server"},
      {{"--meta", "a=1"}, "missing --server"},
      {{"--server", "a", "--server", "b"}, "--server given twice"},
      {{"--server", "a", "--insecure=yes"}, "--insecure takes no value"},
      {{"--server", "a", "extra"}, "unexpected argument: extra"},
      {{"--server", "a", "--"}, "unexpected argument: --"},
  };
  for (const auto& [words, message] : cases) {
    auto a = parse(words);
    ASSERT_FALSE(a) << message;
    EXPECT_EQ(a.error().message, message);
  }
}

// "--help" and "-h" ask for help only where a flag may stand; as a flag's value they are
// the value.
TEST(Args, HelpOnlyInPlaceOfAFlag) {
  struct Case {
    std::vector<std::string> words;
    bool help;
    std::string server;  // without help: the value read
  } cases[] = {
      {{"--help"}, true, ""},
      {{"-h", "--server", "s"}, true, ""},
      {{"--server", "s", "--colour", "red", "-h"}, true, ""},  // help wins over a fault
      {{"--server", "-h"}, false, "-h"},
      {{"--server", "--help"}, false, "--help"},
      {{"--server=-h"}, false, "-h"},
      {{"--server", "s", "--meta", "-h"}, false, "s"},
  };
  for (const auto& c : cases) {
    auto a = parse(c.words);
    ASSERT_TRUE(a) << c.words.back() << ": " << a.error().message;
    EXPECT_EQ(a->helpAsked(), c.help) << c.words.back();
    EXPECT_EQ(a->get("server"), c.server) << c.words.back();
  }
  auto meta = parse({"--server", "s", "--meta", "-h"});
  EXPECT_EQ(meta->all("meta"), (std::vector<std::string>{"-h"}));
}

TEST(Args, SplitsPairsAtTheFirstEquals) {
  auto p = cli::splitPair("dist/a.zip=https://x/a.zip?v=1", "asset", "FILE=URL");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, "dist/a.zip");
  EXPECT_EQ(p->second, "https://x/a.zip?v=1");
  for (const char* bad : {"noequals", "=url", "file="})
    EXPECT_FALSE(cli::splitPair(bad, "asset", "FILE=URL")) << bad;
}

}  // namespace
