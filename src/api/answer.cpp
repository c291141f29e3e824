#include "api/answer.h"

#include <openssl/evp.h>

#include "store/text.h"

namespace api {

std::string entityTag(std::string_view body) {
  static const EVP_MD* sha256 = EVP_sha256();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), digest, &len, sha256, nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string tag(2 + 2 * len, '"');
  for (unsigned i = 0; i < len; i++) {
    tag[1 + 2 * i] = hex[digest[i] >> 4];
    tag[2 + 2 * i] = hex[digest[i] & 0xF];
  }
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
  std::string_view want = stripQuotes(tag);
  for (;;) {
    size_t comma = header.find(',');
    std::string_view piece = store::trimSpace(header.substr(0, comma));
    if (piece.starts_with("W/")) piece.remove_prefix(2);
    if (stripQuotes(piece) == want) return true;
    if (comma == std::string_view::npos) return false;
    header.remove_prefix(comma + 1);
  }
}

void writeJSON(const http::Request& r, http::Response& w, int status, std::string body) {
  w.set("Content-Type", "application/json");
  w.set("Cache-Control", "no-store");
  std::string tag = entityTag(body);
  w.set("ETag", tag);
  if (etagMatches(r, tag)) {
    w.status = 304;
    w.body.clear();
    return;
  }
  w.status = status;
  w.body = std::move(body);
}

bool cors(const http::Request& r, http::Response& w) {
  w.set("Access-Control-Allow-Origin", "*");
  w.set("Vary", "Origin");
  if (r.method != "OPTIONS") return false;
  w.set("Access-Control-Allow-Methods", "GET,POST,OPTIONS");
  w.set("Access-Control-Allow-Headers", "Authorization,Content-Type");
  w.status = 204;
  w.body.clear();
  return true;
}

void methodNotAllowed(http::Response& w) { w.error(405, "method not allowed"); }

}  // namespace api
