// Scoped tokens: who may change what. A token is an id, the SHA-256 of its secret (the
// secret itself is never stored), the products and channels it may touch, the actions it
// may take and an optional expiry. A set of them is read from a JSON file
// {"tokens":[{...}, ...]}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "digest/sha256.h"
#include "error/error.h"
#include "json/instant.h"

namespace auth {

enum class Action : uint8_t { Publish, Catalogue, Config, Read };
inline constexpr uint8_t kAllActions = 0xF;
// "publish", "catalogue", "config", "read".
std::string_view actionName(Action a);

using Digest = digest::Sha256;
// The SHA-256 of a presented secret.
Digest digestOf(std::string_view secret);

// Names a token may touch: all of them, or some names, each exact or, ending in '*', a
// prefix.
struct Scope {
  bool all = true;
  std::vector<std::string> patterns;
  bool allows(std::string_view name) const;
};

struct Token {
  std::string id;
  Digest sha256{};
  Scope products, channels;
  uint8_t actions = kAllActions;  // bit 1 << Action
  std::optional<json::Instant> expires;

  bool expiredAt(const json::Instant& now) const;
  // Whether the token's scope holds action on product (and channel, when the route has one).
  bool may(Action action, std::string_view product, std::optional<std::string_view> channel) const;
};

// "token <id> may not <action> <product>[/<channel>]".
std::string scopeRefusal(const Token& t, Action action, std::string_view product,
                         std::optional<std::string_view> channel);

class TokenSet {
 public:
  // Reads {"tokens":[...]}. The error names the token (by id, or by its place when the id is
  // unusable) and what is wrong with it, and never quotes a digest.
  [[nodiscard]] static error::Result<TokenSet> parse(std::string_view text);
  // parse of the file at path; the error begins with the path.
  [[nodiscard]] static error::Result<TokenSet> load(const std::string& path);

  // Adds a token; refused when its id or digest is already held.
  [[nodiscard]] error::Result<> add(Token t);

  // The token whose digest is d, or nullptr. Every token's digest is compared, each in time
  // that does not depend on the bytes, so the answer's timing tells nothing about which
  // bytes of which digest matched.
  const Token* find(const Digest& d) const;
  size_t size() const { return tokens_.size(); }
  const std::vector<Token>& tokens() const { return tokens_; }

 private:
  std::vector<Token> tokens_;
};

// Checks one token object (what `token new` prints, or one entry of the file's list) and
// reads it.
[[nodiscard]] error::Result<Token> parseToken(std::string_view objectText);

// Whether id is 1 to 64 of A-Z a-z 0-9 . _ -.
bool validId(std::string_view id);

}  // namespace auth
