/*
 * Makes an entity tag from the SHA-256 digest of a body and compares such a tag with the list a
 * request carries. Both sides lose their quotes before the comparison, so a bare tag matches as
 * well as a quoted one.
 */
#include "api/entity_tag.h"

#include "digest/sha256.h"
#include "http/ascii.h"
#include "store/text.h"

namespace api {

void entityTag(std::string_view body, char* out) {
  out[0] = '"';
  digest::sha256(body).hex(out + 1);
  out[kEntityTagSize - 1] = '"';
}

std::string entityTag(std::string_view body) {
  std::string tag(kEntityTagSize, '"');
  entityTag(body, tag.data());
  return tag;
}

namespace {

std::string_view stripQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

}  // namespace

bool etagMatches(const http::Request& r, std::string_view tag) {
  std::string_view header = r.header("If-None-Match");
  if (header.empty()) return false;
  const std::string_view want = stripQuotes(tag);
  return http::anyListItem(header, [want](std::string_view piece) {
    piece = store::trimSpace(piece);
    // The weak prefix goes first, because in W/"ab" the opening quote is reached only after it.
    if (piece.starts_with("W/")) piece.remove_prefix(2);
    return stripQuotes(piece) == want;
  });
}

}  // namespace api
