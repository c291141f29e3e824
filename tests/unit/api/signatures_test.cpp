#include "api/signatures.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace api {
namespace {

using Headers = std::shared_ptr<const sign::SignedHeaders>;

// Renewal at half the lifetime: of many requests that find the headers due at once, one
// signs and the others send the previous headers; each status keeps headers of its own;
// headers replaced are freed once no request holds them.
TEST(AnswerSignatures, OneRenewalAtATime) {
  auto key = sign::parsePrivateKey(
      "-----BEGIN PRIVATE KEY-----\n"
      "MC4CAQAwBQYDK2VwBCIEIJ+DYvh6SEqVTm50DFtMDoQikTmiCqirVv9mWG9qfSnF\n"
      "-----END PRIVATE KEY-----\n");
  ASSERT_TRUE(key.has_value());
  const sign::Signer signer(std::move(*key), std::chrono::seconds(100));
  const AnswerSignatures signatures;
  const std::chrono::sys_seconds t0{std::chrono::seconds(1'700'000'000)};
  Headers first = signatures.get(signer, 200, "{}", 7, t0);
  EXPECT_EQ(signatures.get(signer, 200, "{}", 7, t0 + std::chrono::seconds(49)), first);
  EXPECT_EQ(first->revision, "7");
  const Headers notModified = signatures.get(signer, 304, "{}", 7, t0);
  EXPECT_NE(notModified, first);
  EXPECT_NE(notModified->signature, first->signature);

  const auto due = t0 + std::chrono::seconds(50);
  std::vector<Headers> seen(8 * 50);
  {
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < 8; t++)
      threads.emplace_back([&, t] {
        for (size_t i = 0; i < 50; i++)
          seen[t * 50 + i] = signatures.get(signer, 200, "{}", 7, due);
      });
  }
  std::set<const sign::SignedHeaders*> distinct;
  for (const Headers& h : seen) distinct.insert(h.get());
  distinct.erase(first.get());
  ASSERT_EQ(distinct.size(), 1u);
  EXPECT_EQ((*distinct.begin())->created, due);
  EXPECT_EQ(signatures.get(signer, 200, "{}", 7, due).get(), *distinct.begin());
  EXPECT_EQ(signatures.get(signer, 304, "{}", 7, t0 + std::chrono::seconds(1)), notModified);

  // Only the current headers stay: those renewed away go with their last holder.
  seen.clear();
  std::weak_ptr<const sign::SignedHeaders> renewed = signatures.get(signer, 200, "{}", 7, due);
  std::weak_ptr<const sign::SignedHeaders> old = first;
  first.reset();
  EXPECT_TRUE(old.expired());
  for (int round = 1; round <= 3; round++)
    (void)signatures.get(signer, 200, "{}", 7, due + std::chrono::seconds(50 * round));
  EXPECT_TRUE(renewed.expired());

  // Headers of another signer are not sent for this one.
  const sign::Signer other(
      *sign::parsePrivateKey("-----BEGIN PRIVATE KEY-----\n"
                             "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
                             "-----END PRIVATE KEY-----\n"),
      std::chrono::seconds(100));
  const auto now = due + std::chrono::seconds(150);
  EXPECT_NE(signatures.get(other, 200, "{}", 7, now)->signatureInput,
            signatures.get(signer, 304, "{}", 7, now)->signatureInput);
  EXPECT_NE(signatures.get(other, 200, "{}", 7, now)->signatureInput.find(other.keyId()),
            std::string::npos);
}

}  // namespace
}  // namespace api
