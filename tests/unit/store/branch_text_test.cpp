#include "store/branch_text.h"

#include <gtest/gtest.h>

#include "store/records_json.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace store {
namespace {

Release release(std::string version, std::string notes = "") {
  Release r{.Version = std::move(version), .Build = "ends in \\", .NotesURL = std::move(notes)};
  r.Assets = std::vector<Asset>{{.URL = "https://dl.example/a b.zip", .SHA256 = "ab"}};
  r.Meta = TextMap<std::string>{{"k \"q\"", "v\\ \n"}, {"\xE2\x80\xA8", "<&>"}};
  return r;
}

// A branch with every kind of level: null and empty ones, strings holding blanks, quotes,
// escapes and characters written escaped, keys in byte order that differ in length.
std::optional<ChannelLevel> branch() {
  ChannelLevel c;
  c["beta"];  // null arch level
  auto& stable = c["stable"].emplace();
  stable["386"];  // null bit level
  auto& amd64 = stable["amd64"].emplace();
  amd64["32"].emplace();  // empty os level
  auto& oses = amd64["64"].emplace();
  oses["linux"] = release("1.0 final", "https://n.example/?a=1&b=\"2\"");
  oses["windows"] = release("2");
  stable["arm64"].emplace()["64"].emplace()["macos"] = release("3");
  c["stable-long-name-beyond"].emplace();
  return c;
}

std::string indented(const std::optional<ChannelLevel>& c) {
  std::string out;
  json::Writer w(out, true, kBranchDepth);
  writeChannels(w, c);
  return out;
}

// The text is what the file writer writes; each release is found where it stands, the
// compact form and the look-up answer made from the text are the records' bytes, and the
// text reads back into the same records.
TEST(BranchText, TextIndexAndCompactFormMatchTheRecords) {
  for (const auto& records :
       {branch(), std::optional<ChannelLevel>{}, std::optional(ChannelLevel{})}) {
    auto t = makeBranchText(records);
    EXPECT_EQ(t->text, indented(records));
    std::string compact;
    appendCompact(compact, t->text);
    std::string written;
    json::Writer cw(written, false);
    writeChannels(cw, records);
    EXPECT_EQ(compact, written);
    auto back = readBranchText(*t);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, records);
  }

  const auto records = branch();
  auto t = makeBranchText(records);
  EXPECT_EQ(t->index.size(), 3u);
  struct Case {
    std::string_view channel, arch, bit, os;
  };
  for (const Case& c :
       {Case{"stable", "amd64", "64", "linux"}, Case{"stable", "amd64", "64", "windows"},
        Case{"stable", "arm64", "64", "macos"}}) {
    std::string_view text = t->find(c.channel, c.arch, c.bit, c.os);
    const Release& r = records->at(std::string(c.channel))
                           ->at(std::string(c.arch))
                           ->at(std::string(c.bit))
                           ->at(std::string(c.os));
    Release read;
    ASSERT_TRUE(fromJSON(text, read, true)) << text;
    EXPECT_EQ(read, r);
    std::string fromText, fromRecord;
    json::Writer a(fromText, false), b(fromRecord, false);
    writeLatest(a, "p", "1.x", c.channel, c.arch, c.bit, c.os, text);
    writeLatest(b, "p", "1.x", c.channel, c.arch, c.bit, c.os, r);
    EXPECT_EQ(fromText, fromRecord);
  }
  for (const Case& c :
       {Case{"stable", "amd64", "32", "linux"}, Case{"beta", "amd64", "64", "linux"},
        Case{"stable", "amd64", "64", "macos"}, Case{"stable", "amd64", "6", "linux"},
        Case{"stable", "arm64", "64", "linux"}, Case{"", "", "", ""}})
    EXPECT_TRUE(t->find(c.channel, c.arch, c.bit, c.os).empty())
        << c.channel << c.arch << c.bit << c.os;
}

}  // namespace
}  // namespace store
