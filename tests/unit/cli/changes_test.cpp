// The rollout and history commands' own work: percentages and steps as the service takes
// them, the publish body's rollout member, the history table.
#include "cli/changes.h"

#include <gtest/gtest.h>

namespace {

error::Result<cli::Args> parse(std::vector<std::string> words) {
  static const cli::Flag flags[] = {{.name = "rollout"}, {.name = "step", .repeated = true}};
  static std::vector<std::string> keep;
  keep = std::move(words);
  std::vector<char*> argv;
  for (auto& w : keep) argv.push_back(w.data());
  return cli::Args::parse(argv, flags);
}

TEST(Percent, TakesWhatTheServiceTakesInItsShortestForm) {
  const std::pair<std::string, std::string> good[] = {
      {"0", "0"},       {"100", "100"}, {"12.5", "12.5"},  {"12.50", "12.5"},
      {"0.01", "0.01"}, {"7.0", "7"},   {"100.00", "100"}, {"99.99", "99.99"},
  };
  for (const auto& [text, number] : good) {
    auto p = cli::percentNumber(text, "percent");
    ASSERT_TRUE(p) << text << ": " << p.error().message;
    EXPECT_EQ(*p, number) << text;
  }
  for (std::string text : {"", "100.01", "101", "-1", "1.234", "010", "1.", ".5", "1e2", "10%",
                           " 5", "0x10", "1000"}) {
    auto p = cli::percentNumber(text, "rollout");
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().message,
              "--rollout wants a percentage from 0 to 100 with at most two "
              "decimals, got: " +
                  text);
  }
}

TEST(PublishRollout, BuildsThePercentOrTheSteps) {
  auto none = parse({});
  ASSERT_TRUE(none);
  EXPECT_EQ(cli::publishRollout(*none).value(), "");
  auto percent = parse({"--rollout", "1.50"});
  EXPECT_EQ(cli::publishRollout(*percent).value(), R"({"percent":1.5})");
  auto steps = parse({"--step", "2026-03-01T10:00:00Z=1", "--step=2026-03-02T10:00:00+02:00=1",
                      "--step", "2026-03-03T10:00:00Z=100"});
  EXPECT_EQ(cli::publishRollout(*steps).value(),
            R"({"steps":[{"at":"2026-03-01T10:00:00Z","percent":1},)"
            R"({"at":"2026-03-02T10:00:00+02:00","percent":1},)"
            R"({"at":"2026-03-03T10:00:00Z","percent":100}]})");
}

TEST(PublishRollout, RefusesWhatTheServiceWould) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--rollout", "5", "--step", "2026-03-01T10:00:00Z=1"},
       "--rollout and --step exclude each other"},
      {{"--step", "2026-03-01T10:00:00Z"},
       "--step wants RFC3339=PERCENT, got: 2026-03-01T10:00:00Z"},
      {{"--step", "tomorrow=5"}, "--step tomorrow=5: "},
      {{"--step", "2026-03-01T10:00:00Z=5.555"}, "--step wants a percentage"},
      // 10:00 at +02:00 is 08:00 UTC: earlier, though it reads later.
      {{"--step", "2026-03-01T09:00:00Z=1", "--step", "2026-03-01T10:00:00+02:00=2"},
       "--step times must increase: 2026-03-01T10:00:00+02:00=2"},
      {{"--step", "2026-03-01T09:00:00Z=1", "--step", "2026-03-01T09:00:00Z=2"},
       "--step times must increase"},
      {{"--step", "2026-03-01T09:00:00Z=10", "--step", "2026-03-02T09:00:00Z=9.99"},
       "--step percentages must not decrease: 2026-03-02T09:00:00Z=9.99"},
  };
  for (const auto& [words, message] : cases) {
    auto args = parse(words);
    ASSERT_TRUE(args);
    auto r = cli::publishRollout(*args);
    ASSERT_FALSE(r) << message;
    EXPECT_TRUE(r.error().message.starts_with(message)) << r.error().message;
  }
}

TEST(HistoryTable, AlignsEntriesAndShowsEachKindOfChange) {
  const std::string body = R"({"entries":[
    {"seq":12,"at":"2026-03-01T10:00:00Z","actor":"ci","action":"rollback","to":3,
     "product":"Lumen","branch":"1.x","channel":"stable","arch":"amd64","bit":"64","os":"linux",
     "before":{"version":"1.2.0"},"after":{"version":"1.1.0"}},
    {"seq":3,"at":"2026-02-01T10:00:00Z","actor":"api-token","action":"publish","applied":false,
     "product":"Lumen","branch":"1.x","channel":"stable","arch":"amd64","bit":"64","os":"linux",
     "before":null,"after":{"release":{"version":"1.1.0"}}},
    {"seq":2,"at":"2026-01-01T10:00:00Z","actor":"open","action":"product","product":"Lumen",
     "before":null,"after":{"product":"Lumen","default_branch":"1.x"}},
    {"seq":1,"at":"2026-01-01T09:00:00Z","actor":"ev\u001b[2Jil","action":"config",
     "before":{},"after":{}}
  ],"next_before":1})";
  auto table = cli::historyTable(body);
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_EQ(table->text,
            "SEQ  TIME                  ACTOR      ACTION    SLOT                             "
            "VERSION\n"
            "12   2026-03-01T10:00:00Z  ci         rollback  Lumen/1.x/stable/amd64/64/linux  "
            "1.2.0 -> 1.1.0\n"
            "3    2026-02-01T10:00:00Z  api-token  publish   Lumen/1.x/stable/amd64/64/linux  "
            "- -> 1.1.0 (not applied)\n"
            "2    2026-01-01T10:00:00Z  open       product   Lumen                            "
            "- -> -\n"
            "1    2026-01-01T09:00:00Z  ev?[2Jil   config    -                                "
            "- -> -\n");
  EXPECT_EQ(table->nextBefore, "1");
  EXPECT_EQ(cli::historyTable(R"({"entries":[],"next_before":null})")->nextBefore, "");
  EXPECT_FALSE(cli::historyTable("<html>"));
  EXPECT_FALSE(cli::historyTable(R"({"rollouts":[]})"));
}

}  // namespace
