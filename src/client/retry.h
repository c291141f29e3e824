// Retries of requests: connection failures and 5xx answers are tried again after an
// exponentially growing, jittered pause; other answers and certificate failures are final.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>

#include "client/client.h"

namespace client {

struct RetryPolicy {
  int retries = 3;                            // further attempts after the first
  std::chrono::milliseconds firstDelay{250};  // pause before the first retry, before jitter
  std::chrono::milliseconds maxDelay{8'000};  // the pause grows to at most this
};

// The pause before retry number `retry` (0 for the first): half of
// min(maxDelay, firstDelay * 2^retry) plus a random part of up to the other half, so that
// clients that failed together do not come back together. random is a uniform 64-bit value.
std::chrono::milliseconds retryDelay(const RetryPolicy& policy, int retry, uint64_t random);

// True for answers worth another attempt (5xx).
inline bool retryable(const Response& r) { return r.status >= 500 && r.status <= 599; }
// True for failures worth another attempt (everything but an untrusted certificate).
inline bool retryable(const Error& e) { return e.kind != Failure::TlsVerify; }

// Called before each pause with the retry's number (0-based), the pause, and what went
// wrong: the error, or the 5xx answer.
using RetryNotice = std::function<void(int retry, std::chrono::milliseconds delay,
                                       const std::expected<Response, Error>& outcome)>;

// Sends the request until it gets an answer that is not 5xx, meets a final failure, or has
// used up the retries; gives the last outcome (a 5xx answer stays an answer).
[[nodiscard]] std::expected<Response, Error> sendWithRetries(Client& c, const Request& request,
                                                             const RetryPolicy& policy,
                                                             const RetryNotice& notice = {});

}  // namespace client
