/*
 * Hashes known inputs with the one-shot function and again with the stream, and compares both with
 * the same hex digest, so the two ways cannot drift apart.
 */
#include "digest/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace digest {
namespace {

// Published vectors, at once and fed in uneven pieces (a piece boundary inside a block and
// at its edge).
TEST(Sha256, VectorsAtOnceAndInPieces) {
  struct Case {
    std::string data, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256(c.data).hex(), c.hex) << c.data.size();
    EXPECT_EQ(sha256(c.data).raw().size(), 32u);
    Sha256Stream s;
    ASSERT_TRUE(s.ok());
    size_t at = 0;
    // The pieces grow as 1, 64, 505, 3592 and so on, with the last one cut to what is left. For
    // the empty input the loop body never runs, so finish() is checked without any update().
    for (size_t piece = 1; at < c.data.size(); piece = piece * 7 + 57) {
      const size_t n = std::min(piece, c.data.size() - at);
      s.update(c.data.data() + at, n);
      at += n;
    }
    EXPECT_EQ(s.finish().hex(), c.hex) << c.data.size();
    EXPECT_TRUE(s.ok());
  }
}

}  // namespace
}  // namespace digest
