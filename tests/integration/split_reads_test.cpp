// The same request bytes, sent in one write and in pieces of 1 to 64 bytes, get the same
// answers, byte for byte: near the header limit, the limit of a chunk's line and that of a
// chunked body's trailer, with a request pipelined behind each. Whether a request is taken,
// refused or waited for must not depend on how TCP cut the stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace itest {
namespace {

constexpr size_t kLimit = 64 * 1024;  // a header; a chunk's line; a trailer (README)

constexpr char kNext[] = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// A header of exactly `size` bytes, its blank line included.
std::string headerOf(size_t size, const std::string& start) {
  const std::string head = start + "X-Pad: ";
  return head + std::string(size - head.size() - 4, 'h') + "\r\n\r\n";
}

const std::string kChunkedPost =
    "POST /v1/publish HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

// A chunked body whose second chunk's line, from the end of the first chunk's data, takes
// `size` bytes.
std::string chunkLineOf(size_t size) {
  return kChunkedPost + "1\r\n{" + "\r\n3;e=" + std::string(size - 8, 'e') + "\r\n}  \r\n0\r\n\r\n";
}

// A chunked body whose last chunk's line and trailer, from the end of the data, take `size`.
std::string trailerOf(size_t size, const std::string& post = kChunkedPost) {
  return post + "5\r\nhello" + "\r\n0\r\nX-T: " + std::string(size - 14, 't') + "\r\n\r\n";
}

// What arrived, with the Date headers' values blanked and 100 Continue go-aheads dropped:
// a go-ahead is owed only to a client that has sent none of its body yet.
std::string normalised(std::string bytes) {
  bytes = std::regex_replace(bytes, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: -\r\n");
  return std::regex_replace(bytes, std::regex("HTTP/1\\.1 100 Continue\r\n\r\n"), "");
}

std::string statuses(const std::string& bytes) {
  std::string out;
  const std::regex line("HTTP/1\\.1 (\\d{3}) ");
  for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), line);
       it != std::sregex_iterator(); ++it)
    out += (out.empty() ? "" : " ") + (*it)[1].str();
  return out;
}

// Sends stream on a fresh connection, whole or in pieces, and takes everything until the
// service closes (every stream ends in a request with Connection: close, or is refused).
std::string exchange(int port, const std::string& stream, bool pieces) {
  const int fd = dial(port);
  EXPECT_GE(fd, 0);
  if (fd < 0) return "";
  uint32_t state = 12345;
  for (size_t at = 0; at < stream.size();) {
    size_t n = stream.size() - at;
    if (pieces) {
      state = state * 1664525u + 1013904223u;
      n = std::min<size_t>(n, 1 + (state >> 26));
    }
    if (!sendAll(fd, std::string_view(stream).substr(at, n))) break;  // refused and closed
    at += n;
    // Pacing, so that the service reads the pieces apart rather than as they pile up.
    if (pieces) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  Drained d = drain(fd, 10000);
  ::close(fd);
  EXPECT_TRUE(d.closed);
  return normalised(d.bytes);
}

TEST(SplitReads, SameAnswersWholeAndInPieces) {
  Agent agent;
  ASSERT_TRUE(agent.start()) << agent.stderrText();
  struct Case {
    const char* name;
    std::string stream;
    const char* statuses;  // of the answers, in order
  };
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  const std::string expectPost =
      "POST /v1/publish HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"header at the limit", headerOf(kLimit, get) + kNext, "204 204"},
      {"header one byte over", headerOf(kLimit + 1, get) + kNext, "431"},
      {"chunk line at the limit", chunkLineOf(kLimit) + kNext, "400 204"},
      {"chunk line one byte over", chunkLineOf(kLimit + 1) + kNext, "400"},
      {"trailer at the limit", trailerOf(kLimit) + kNext, "400 204"},
      {"trailer one byte over", trailerOf(kLimit + 1) + kNext, "400"},
      {"trailer over, after 100-continue", trailerOf(kLimit + 1, expectPost) + kNext, "400"},
      {"trailer at, after 100-continue", trailerOf(kLimit, expectPost) + kNext, "400 204"},
      // A quoted extension value never closed on its line, and a quote in the next request.
      {"unclosed quote in a chunk extension",
       kChunkedPost + "3;q=\"open\r\nabc\r\n0\r\n\r\nGET /\"x HTTP/1.1\r\n\r\n" + kNext, "400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = exchange(agent.port(), c.stream, false);
    const std::string pieces = exchange(agent.port(), c.stream, true);
    EXPECT_EQ(statuses(whole), c.statuses) << whole.substr(0, 400);
    EXPECT_EQ(whole, pieces);
  }
  EXPECT_EQ(agent.sanitizerReport(), "");
}

}  // namespace
}  // namespace itest
