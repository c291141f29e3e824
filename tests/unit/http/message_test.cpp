/*
 * Checks the request accessors and the response builder without a server: the tests fill the
 * fields of a Request by hand and compare what the accessors derive from them. Query lookup is
 * checked both one key at a time and for several keys in one pass, and the two forms must agree.
 * The response tests compare the whole field list, so that order and name spelling count as well
 * as values.
 */
#include "http/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(RequestQuery, Table) {
  struct Case {
    std::string_view raw, key;
    std::string want;
  };
  // The row with %00 builds its expected value by length, because a literal "\0" would convert to
  // an empty string and hide a lost NUL.
  const Case cases[] = {
      {"os=linux", "os", "linux"},
      {"a=1&a=2", "a", "1"},        // first value
      {"a=x+y", "a", "x y"},        // plus is a blank
      {"a=x%2By", "a", "x+y"},      // an encoded plus is a plus
      {"a=%41%62%2f", "a", "Ab/"},  // escapes, either case
      {"a=%00", "a", std::string(1, '\0')},
      {"a=1=2", "a", "1=2"},  // only the first '=' splits
      {"b=1", "a", ""},       // absent
      {"", "a", ""},
      {"a=", "a", ""},         // empty value
      {"a&a=2", "a", ""},      // no '=' is an empty first value
      {"&&a=1&", "a", "1"},    // empty pairs skipped
      {"ab=1&a=2", "a", "2"},  // whole keys only
      {"A=1", "a", ""},        // keys keep their case
      {"x+y=1", "x y", "1"},   // keys are decoded too
      {"%61=1", "a", "1"},
      {"a=%zz&a=2", "a", "2"},  // a malformed pair is skipped
      {"a=%4&a=3", "a", "3"},
      {"a=%", "a", ""},
      {"%zz=1&a=4", "a", "4"},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.rawQuery = c.raw;
    EXPECT_EQ(r.query(c.key), c.want) << "query " << c.raw << " key " << c.key;
    // The same among other keys, read in one pass into values that held something before.
    const std::string_view keys[] = {"zz", c.key, "b"};
    // Results match the keys by index. The old contents must be overwritten even for a key that is
    // absent, or "stale" would show up where "" is wanted.
    std::string values[] = {"stale", "stale", "stale"};
    r.query(keys, values);
    EXPECT_EQ(values[1], c.want) << "query " << c.raw << " key " << c.key << " among others";
    EXPECT_EQ(values[2], r.query("b")) << "query " << c.raw;
  }
}

TEST(RequestQuery, SeveralKeysInOnePass) {
  http::Request r;
  r.rawQuery = "os=linux&arch=amd64&os=macos&bit=%zz&bit=64&branch&x=1";
  const std::string_view keys[] = {"os", "arch", "bit", "branch", "channel"};
  std::string values[5];
  r.query(keys, values);
  EXPECT_EQ(values[0], "linux");  // first value
  EXPECT_EQ(values[1], "amd64");
  EXPECT_EQ(values[2], "64");  // the malformed pair skipped
  EXPECT_EQ(values[3], "");    // present without '='
  EXPECT_EQ(values[4], "");    // absent
}

TEST(RequestHeader, FirstValueAnyCase) {
  http::Request r;
  // The same name appears twice in different case, so the lookup has to ignore case and still stop
  // at the first match.
  r.headers = {{"If-None-Match", "\"a\""}, {"Accept", "*/*"}, {"if-none-match", "\"b\""}};
  EXPECT_EQ(r.header("if-none-match"), "\"a\"");
  EXPECT_EQ(r.header("ACCEPT"), "*/*");
  EXPECT_EQ(r.header("Authorization"), "");
}

TEST(RequestDecodedPath, Table) {
  struct Case {
    std::string_view path, want;
  };
  // Unlike in a query, a plus stays a plus here, and a path with a malformed escape comes back as
  // it was instead of being dropped.
  const Case cases[] = {
      {"/v1/latest", "/v1/latest"}, {"/a%20b", "/a b"}, {"/a+b", "/a+b"}, {"/a%2Fb", "/a/b"},
      {"/%C3%A9", "/\xC3\xA9"},     {"/%zz", "/%zz"},   {"/%4", "/%4"},   {"/%", "/%"},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.path = c.path;
    EXPECT_EQ(r.decodedPath(), c.want) << c.path;
    std::string scratch;
    EXPECT_EQ(r.decodedPath(scratch), c.want) << c.path;
  }
}

std::vector<std::string> names(const http::Response& w) {
  std::vector<std::string> out;
  for (const auto& f : w.fields()) out.push_back(f.name + "=" + f.value);
  return out;
}

TEST(Response, SetEraseGetKeepOrder) {
  http::Response w;
  w.set("A", "1");
  w.set("B", "2");
  w.set("C", "3");
  w.set("a", "one");  // replaces in place
  // The value changes but the field keeps its position and its first spelling: "A", not "a".
  EXPECT_EQ(names(w), (std::vector<std::string>{"A=one", "B=2", "C=3"}));
  EXPECT_EQ(w.get("c"), "3");
  w.erase("b");
  w.erase("missing");
  EXPECT_EQ(w.get("B"), "");
  EXPECT_EQ(names(w), (std::vector<std::string>{"A=one", "C=3"}));
  w.set("D", "4");
  EXPECT_EQ(names(w), (std::vector<std::string>{"A=one", "C=3", "D=4"}));

  w.status = 404;
  w.body.push_back('x');
  w.clear();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "");
  EXPECT_TRUE(w.fields().empty());
  // A field set after clear() must stand alone; none of the earlier ones may come back.
  w.set("E", "5");
  EXPECT_EQ(names(w), (std::vector<std::string>{"E=5"}));
}

TEST(Response, ErrorKeepsEarlierHeaders) {
  http::Response w;
  w.set("Access-Control-Allow-Origin", "*");
  w.set("Content-Type", "application/json");
  w.set("Cache-Control", "no-store");
  w.set("Content-Length", "99");
  w.body = "{\"partial\":";
  w.error(405, "method not allowed");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.body, "method not allowed\n");
  // Content-Type is replaced at its old position and nosniff is appended. Content-Length is gone,
  // since 99 would not fit the new body of 19 bytes, and the partial JSON is replaced by the
  // message plus a newline.
  EXPECT_EQ(names(w), (std::vector<std::string>{
                          "Access-Control-Allow-Origin=*", "Content-Type=text/plain; charset=utf-8",
                          "Cache-Control=no-store", "X-Content-Type-Options=nosniff"}));
}

}  // namespace
