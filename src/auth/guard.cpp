/*
 * Decides whether a request may go ahead: check turns the Authorization text into a Pass or a
 * Denial, and deny then holds that pass against an action's scope. The token set is never changed
 * once installed; reload builds a new one and swaps it in under mu_, while requests under way keep
 * the set they started with. With no set installed, check gives a Pass without a token, which deny
 * lets through.
 */
#include "auth/guard.h"

namespace auth {

// tokensFile is only remembered here; its tokens count from the first successful reload.
Guard::Guard(std::string_view apiToken, std::string tokensFile)
    : tokensFile_(std::move(tokensFile)) {
  if (apiToken.empty()) return;
  apiToken_.emplace();
  apiToken_->id = kApiTokenId;
  apiToken_->sha256 = digestOf(apiToken);
  auto set = std::make_shared<TokenSet>();
  (void)set->add(*apiToken_);
  locking::MutexLock lock(mu_);
  tokens_ = std::move(set);
}

std::shared_ptr<const TokenSet> Guard::tokens() const {
  locking::MutexLock lock(mu_);
  return tokens_;
}

error::Result<size_t> Guard::reload() {
  if (tokensFile_.empty()) return tokens() ? 1 : 0;
  auto set = TokenSet::load(tokensFile_);
  if (!set) return std::unexpected(set.error());
  // Taken before the API token joins and before the set is moved from: a file of 3 tokens returns
  // 3, though the installed set may hold 4.
  const size_t n = set->size();
  if (apiToken_) {
    if (auto added = set->add(*apiToken_); !added)
      return error::fail(error::Kind::Invalid, tokensFile_ + ": token \"" + apiToken_->id +
                                                   "\" (API_TOKEN): " + added.error().message);
  }
  std::shared_ptr<const TokenSet> previous = std::make_shared<const TokenSet>(std::move(*set));
  {
    // Load errors and a clash with the API token have returned before this point, so a failed
    // reload leaves the old set in force.
    locking::MutexLock lock(mu_);
    tokens_.swap(previous);
  }
  return n;  // the previous set goes here, or with the last request that holds it
}

Denial Guard::refuse(Refusal r, int status, std::string message) {
  refusals_[static_cast<size_t>(r)].fetch_add(1, std::memory_order_relaxed);
  return Denial{status, std::move(message)};
}

std::expected<Pass, Denial> Guard::check(std::string_view authorization, const json::Instant& now) {
  std::shared_ptr<const TokenSet> set = tokens();
  if (!set) return Pass{};
  constexpr std::string_view prefix = "Bearer ";
  if (!authorization.starts_with(prefix))
    return std::unexpected(refuse(Refusal::Missing, 401, "unauthorized"));
  // The presented secret is everything after the prefix, untrimmed.
  const Token* t = set->find(digestOf(authorization.substr(prefix.size())));
  // Same answer as for a missing prefix; only the counters tell the two apart.
  if (t == nullptr) return std::unexpected(refuse(Refusal::Unknown, 401, "unauthorized"));
  if (t->expiredAt(now))
    return std::unexpected(refuse(Refusal::Expired, 401, "token " + t->id + " expired"));
  // The pass points at t but shares ownership of the whole set, so the token stays valid after a
  // reload replaces the set.
  return Pass{std::shared_ptr<const Token>(std::move(set), t)};
}

std::optional<Denial> Guard::deny(const Pass& pass, Action action, std::string_view product,
                                  std::optional<std::string_view> channel) {
  if (!pass.token || pass.token->may(action, product, channel)) return std::nullopt;
  return refuse(Refusal::Scope, 403, scopeRefusal(*pass.token, action, product, channel));
}

}  // namespace auth
