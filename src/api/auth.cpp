// Who may write: the bearer token of the write routes.
#include "api/server.h"

namespace api {

bool Server::checkBearer(const http::Request& r, http::Response& w) const {
  if (apiToken_.empty()) return true;
  std::string_view auth = r.header("Authorization");
  constexpr std::string_view prefix = "Bearer ";
  bool ok = auth.starts_with(prefix);
  std::string_view presented = ok ? auth.substr(prefix.size()) : std::string_view();
  // Compare in time that depends only on the lengths, not on where the texts differ.
  unsigned char diff = presented.size() == apiToken_.size() ? 0 : 1;
  for (size_t i = 0; i < presented.size() && i < apiToken_.size(); i++)
    diff |= static_cast<unsigned char>(presented[i] ^ apiToken_[i]);
  if (ok && diff == 0) return true;
  w.error(401, "unauthorized");
  return false;
}

}  // namespace api
