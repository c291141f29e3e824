/*
 * Repeats a request on the calling thread, which sleeps between attempts, until the outcome is
 * final or the retries are used up. The pause depends only on the policy, the retry number and a
 * random value passed in.
 */
#include "client/retry.h"

#include <algorithm>
#include <random>
#include <thread>

namespace client {

std::chrono::milliseconds retryDelay(const RetryPolicy& policy, int retry, uint64_t random) {
  int64_t ceiling = std::max<int64_t>(policy.firstDelay.count(), 0);
  const int64_t cap = std::max<int64_t>(policy.maxDelay.count(), 0);
  // Doubling stops at the cap however large retry is: the default policy gives 250, 500, 1000 and
  // so on, then 8000 from retry 5 onwards.
  for (int i = 0; i < retry && ceiling < cap; i++) ceiling *= 2;
  ceiling = std::min(ceiling, cap);
  const int64_t half = ceiling / 2;
  // A ceiling of 250 has half 125 and spread 126, so pauses run from 125 to 250 ms. The added 1
  // also keeps the modulus above zero when the ceiling is 0.
  const auto spread = static_cast<uint64_t>(ceiling - half) + 1;
  return std::chrono::milliseconds(half + static_cast<int64_t>(random % spread));
}

std::expected<Response, Error> sendWithRetries(Client& c, const Request& request,
                                               const RetryPolicy& policy,
                                               const RetryNotice& notice) {
  std::mt19937_64 random(std::random_device{}());
  for (int retry = 0;; retry++) {
    auto outcome = c.send(request);
    bool again = outcome ? retryable(*outcome) : retryable(outcome.error());
    if (!again || retry >= policy.retries) return outcome;
    auto delay = retryDelay(policy, retry, random());
    if (notice) notice(retry, delay, outcome);
    c.close();
    std::this_thread::sleep_for(delay);
  }
}

}  // namespace client
