#include "api/entity_tag.h"

#include <openssl/evp.h>

#include "codec/hex.h"
#include "http/ascii.h"
#include "store/text.h"

namespace api {

namespace {

// SHA-256, looked up once: passing the fetched algorithm spares every digest the look-up by
// name that EVP_sha256() leaves to each initialisation.
const EVP_MD* sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// One digest context per thread, reset by each use.
struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

void entityTag(std::string_view body, char* out) {
  thread_local DigestContext context;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = context.ctx;
  if (ctx == nullptr || !EVP_DigestInit_ex2(ctx, sha256(), nullptr) ||
      !EVP_DigestUpdate(ctx, body.data(), body.size()) || !EVP_DigestFinal_ex(ctx, digest, &len) ||
      len != 32) {
    // Out of memory in the library: the one-shot form allocates its own context.
    EVP_Digest(body.data(), body.size(), digest, &len, EVP_sha256(), nullptr);
  }
  out[0] = '"';
  for (unsigned i = 0; i < 32; i++) codec::putHexByte(out + 1 + 2 * i, digest[i]);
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
    if (piece.starts_with("W/")) piece.remove_prefix(2);
    return stripQuotes(piece) == want;
  });
}

}  // namespace api
