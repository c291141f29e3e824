// Tokens files for tests: entries made from a secret, as `token new` would print them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/tokens.h"

namespace support {

inline std::string hexDigest(std::string_view secret) { return auth::digestOf(secret).hex(); }

// A token's entry: its id, the digest of secret, and rest (further members, each after a
// comma).
inline std::string tokenEntry(std::string_view id, std::string_view secret,
                              std::string_view rest = "") {
  return R"({"id":")" + std::string(id) + R"(","sha256":")" + hexDigest(secret) + "\"" +
         std::string(rest) + "}";
}

// {"tokens":[entries...]}.
inline std::string tokensFile(const std::vector<std::string>& entries) {
  std::string text = "{\"tokens\":[";
  for (size_t i = 0; i < entries.size(); i++) text += (i ? "," : "") + entries[i];
  return text + "]}";
}

}  // namespace support
