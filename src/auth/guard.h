// The bearer check of the write endpoints: who presents which token, whether it is known and
// still valid, and whether its scope holds the change asked for. The tokens are API_TOKEN's
// (id "api-token", every right) and those of the tokens file, which can be read again while
// serving; with neither, the writes are open.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/tokens.h"
#include "error/error.h"
#include "json/instant.h"
#include "locking/mutex.h"

namespace auth {

enum class Refusal : uint8_t { Missing, Unknown, Expired, Scope };
inline constexpr std::string_view kRefusalNames[] = {"missing", "unknown", "expired", "scope"};

// A request that passed the bearer check: the token it presented, none when the writes are
// open. It keeps the token alive across a reload.
struct Pass {
  std::shared_ptr<const Token> token;
  // Who makes the change: the token's id, or "open".
  std::string_view actor() const { return token ? std::string_view(token->id) : "open"; }
};

// A refused request: the status and message of its answer.
struct Denial {
  int status;
  std::string message;
};

class Guard {
 public:
  static constexpr std::string_view kApiTokenId = "api-token";

  // apiToken: the token of every right ("" for none); tokensFile: the path of the tokens
  // file ("" for none). Call reload() once before serving when a file is given.
  Guard(std::string_view apiToken, std::string tokensFile);

  // Whether a tokens file is configured.
  bool scoped() const { return !tokensFile_.empty(); }
  // The outcome of the Authorization value at now. A denial is counted.
  std::expected<Pass, Denial> check(std::string_view authorization, const json::Instant& now)
      EXCLUDES(mu_);
  // The 403 denial when pass's token may not take action on product (and channel, when the
  // route has one), counted; none when it may.
  std::optional<Denial> deny(const Pass& pass, Action action, std::string_view product,
                             std::optional<std::string_view> channel);
  // Reads the tokens file again. A good file serves every check from now on and gives the
  // number of tokens it holds; a bad one leaves the tokens as they were and gives why.
  [[nodiscard]] error::Result<size_t> reload() EXCLUDES(mu_);

  uint64_t refusals(Refusal r) const { return refusals_[static_cast<size_t>(r)].load(); }

 private:
  Denial refuse(Refusal r, int status, std::string message);
  std::shared_ptr<const TokenSet> tokens() const EXCLUDES(mu_);

  const std::string tokensFile_;
  std::optional<Token> apiToken_;
  mutable locking::Mutex mu_;  // held only to copy or replace the pointer
  std::shared_ptr<const TokenSet> tokens_ GUARDED_BY(mu_);  // null when the writes are open
  std::atomic<uint64_t> refusals_[std::size(kRefusalNames)] = {};
};

}  // namespace auth
