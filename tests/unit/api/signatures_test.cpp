#include "api/signatures.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace api {
namespace {

// Renewal at half the lifetime: of many requests that find the headers due at once, one
// signs and the others send the previous headers; each status keeps headers of its own.
TEST(AnswerSignatures, OneRenewalAtATime) {
  auto key = sign::parsePrivateKey(
      "-----BEGIN PRIVATE KEY-----\n"
      "MC4CAQAwBQYDK2VwBCIEIJ+DYvh6SEqVTm50DFtMDoQikTmiCqirVv9mWG9qfSnF\n"
      "-----END PRIVATE KEY-----\n");
  ASSERT_TRUE(key.has_value());
  const sign::Signer signer(std::move(*key), std::chrono::seconds(100));
  const AnswerSignatures signatures;
  const std::chrono::sys_seconds t0{std::chrono::seconds(1'700'000'000)};
  const sign::SignedHeaders* first = &signatures.get(signer, 200, "{}", t0);
  EXPECT_EQ(&signatures.get(signer, 200, "{}", t0 + std::chrono::seconds(49)), first);
  const sign::SignedHeaders* notModified = &signatures.get(signer, 304, "{}", t0);
  EXPECT_NE(notModified, first);
  EXPECT_NE(notModified->signature, first->signature);

  const auto due = t0 + std::chrono::seconds(50);
  std::vector<const sign::SignedHeaders*> seen(8 * 50);
  {
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < 8; t++)
      threads.emplace_back([&, t] {
        for (size_t i = 0; i < 50; i++) seen[t * 50 + i] = &signatures.get(signer, 200, "{}", due);
      });
  }
  std::set<const sign::SignedHeaders*> distinct(seen.begin(), seen.end());
  distinct.erase(first);
  ASSERT_EQ(distinct.size(), 1u);
  EXPECT_EQ((*distinct.begin())->created, due);
  EXPECT_EQ(&signatures.get(signer, 200, "{}", due), *distinct.begin());
  EXPECT_EQ(&signatures.get(signer, 304, "{}", t0 + std::chrono::seconds(1)), notModified);
}

}  // namespace
}  // namespace api
