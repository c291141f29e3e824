// Raw bytes through the connection's own request reading: the reader is fed the input once
// whole and once split at points the input chooses, as reads from a socket would deliver
// it; the requests it gives (method, target, fields, body, truncation, keep-alive), the
// malformed-request answers, where it stops, and its phase must not depend on the split.
// (Beast's early look at an unfinished header brings the one exception, in sameOutcome.)
// The 100-continue go-ahead comes at most once per request and only before its body; the
// storage a connection holds stays within its bound.
//
// Input: one byte seeding the split, then the bytes of the stream. In the stream, 0xFF 0xFE
// N stands for N times 8 KiB of 'a', so that header and body limits are within reach.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "http/request_reader.h"

namespace {

using http::detail::RequestReader;

// Past the body limit and the header limit, with room to spare.
constexpr size_t kStreamLimit = 2 * http::kBodyLimit;

std::string expand(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (i + 2 < in.size() && in[i] == '\xff' && in[i + 1] == '\xfe') {
      out.append(static_cast<size_t>(static_cast<unsigned char>(in[i + 2])) * 8192, 'a');
      i += 2;
      continue;
    }
    out.push_back(in[i]);
  }
  return out;
}

// The most a connection's reader may hold: a header buffer at its cap, the header's text,
// and a body at the limit (with the read buffer of a body beside it).
constexpr size_t kHeldBound = 2 * (http::detail::kHeaderLimit + 64 * 1024) + http::kBodyLimit;

struct Trace {
  std::string events;  // one line per request or malformed answer, then how reading ended
  size_t continues = 0;
};

void record(std::string& out, const RequestReader& reader) {
  http::Request req;
  reader.fill(req);
  out += "request ";
  out += req.method;
  out += ' ';
  out += req.target;
  out += " v" + std::to_string(reader.request().version);
  for (const http::HeaderField& f : req.headers) {
    out += " [";
    out += f.name;
    out += '=';
    out += f.value;
    out += ']';
  }
  out += " body " + std::to_string(req.body.size()) + ":";
  out += req.body;
  out += req.bodyTruncated ? " truncated" : "";
  out += reader.keepAlive() ? " keep-alive\n" : " close\n";
}

// Feeds stream in pieces of the sizes `piece` gives, stepping the reader as the connection
// does, until the stream ends or the connection would close.
template <class Piece>
Trace run(std::string_view stream, Piece piece) {
  Trace t;
  RequestReader reader;
  bool continued = false;
  for (;;) {
    RequestReader::Step step = reader.next();
    FUZZ_CHECK(reader.heldBytes() <= kHeldBound);
    if (step == RequestReader::Step::SendContinue) {
      FUZZ_CHECK(!continued);
      FUZZ_CHECK(reader.phase() == RequestReader::Phase::Body);
      FUZZ_CHECK(reader.buffered() == 0);
      continued = true;
      ++t.continues;
      continue;
    }
    if (step == RequestReader::Step::Malformed) {
      FUZZ_CHECK(reader.malformedStatus() == 400 || reader.malformedStatus() == 431);
      t.events += "malformed\n";
      return t;
    }
    if (step == RequestReader::Step::Request) {
      record(t.events, reader);
      if (!reader.keepAlive()) return t;
      reader.trim(4096, 4096);
      reader.beginNext();
      continued = false;
      FUZZ_CHECK(reader.phase() == (reader.buffered() > 0 ? RequestReader::Phase::Header
                                                          : RequestReader::Phase::Idle));
      continue;
    }
    // Step::NeedMore: the reader has taken all it can of what it was given.
    if (stream.empty()) break;
    std::span<char> room = reader.room();
    FUZZ_CHECK(!room.empty());
    size_t n = std::min({room.size(), stream.size(), piece()});
    std::memcpy(room.data(), stream.data(), n);
    reader.commit(n);
    stream.remove_prefix(n);
  }
  switch (reader.phase()) {
    case RequestReader::Phase::Idle:
      t.events += "waiting for a request\n";
      break;
    case RequestReader::Phase::Header:
      t.events += "in a header\n";
      break;
    case RequestReader::Phase::Body:
      t.events += "in a body\n";
      break;
  }
  return t;
}

// The parser checks a header's bytes as they first come, then waits for the header's end
// before it looks again; so a fault in a header that never ends is answered at once or left
// to the header deadline, by how the bytes came, and a header both faulty and too large is
// answered 400 or 431. Everything before the last line must be equal.
bool sameOutcome(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto lastLine = [](std::string_view& s) {
    size_t start = s.find_last_of('\n', s.size() - 2);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view last = s.substr(start);
    s = s.substr(0, start);
    return last;
  };
  std::string_view lastA = lastLine(a), lastB = lastLine(b);
  auto undecided = [](std::string_view l) { return l == "malformed\n" || l == "in a header\n"; };
  return a == b && undecided(lastA) && undecided(lastB);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string stream = expand(fuzz::bytes(data + 1, size - 1));
  if (stream.size() > kStreamLimit) return 0;

  const Trace whole = run(stream, [] { return SIZE_MAX; });
  // Pieces of 1 to 64 bytes from a small generator seeded by the first byte; every fourth
  // input goes a byte at a time.
  uint32_t state = data[0] * 2654435761u + 1;
  const bool byteAtATime = data[0] % 4 == 0 && stream.size() <= 64 * 1024;
  const Trace split = run(stream, [&]() -> size_t {
    if (byteAtATime) return 1;
    state = state * 1664525u + 1013904223u;
    return 1 + (state >> 26);
  });
  FUZZ_CHECK(sameOutcome(whole.events, split.events));
  // The go-ahead is owed only to a client that has sent nothing of its body yet, which
  // depends on how the bytes came; it never comes more often than there are requests.
  FUZZ_CHECK(whole.continues <= split.continues);
  return 0;
}
