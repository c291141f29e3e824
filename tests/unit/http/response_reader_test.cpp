// The tests' answer reader (tests/support), which every raw-socket test relies on: framing
// by length, by chunks fed in pieces, and by the close.
#include "response_reader.h"

#include <gtest/gtest.h>

namespace {

TEST(ResponseReader, FramesBodiesFedInPieces) {
  struct Case {
    std::string bytes;
    bool closeAfter;
    std::string body;
    bool ended, cut;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcNEXT", false, "abc", true, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\na\r\n0123456789\r\n0\r\n"
       "X-T: 1\r\n\r\n",
       false, "abc0123456789", true, false},
      {"HTTP/1.1 200 OK\r\n\r\nuntil the close", true, "until the close", true, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true, "ab", true, true},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\nHTTP/1.1 200 OK", false, "", true,
       false},
  };
  for (const auto& c : cases) {
    support::ResponseReader reader;
    std::string buffer, body;
    // One byte at a time: every split point of head, size lines and chunks.
    size_t fed = 0;
    auto head = support::ResponseReader::Head::Incomplete;
    while ((head = reader.readHead(buffer)) == support::ResponseReader::Head::Incomplete &&
           fed < c.bytes.size())
      buffer.push_back(c.bytes[fed++]);
    ASSERT_EQ(head, support::ResponseReader::Head::Read) << c.bytes;
    for (; fed < c.bytes.size() && !reader.ended(); fed++) {
      buffer.push_back(c.bytes[fed]);
      reader.takeBody(buffer, body);
    }
    buffer.append(c.bytes, fed);  // the next answer's bytes stay in the buffer
    reader.takeBody(buffer, body);
    const bool cut = c.closeAfter && reader.closed();
    EXPECT_EQ(body, c.body) << c.bytes;
    EXPECT_EQ(reader.ended(), c.ended) << c.bytes;
    EXPECT_EQ(cut, c.cut) << c.bytes;
  }
}

}  // namespace
