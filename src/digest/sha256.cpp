#include "digest/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "codec/hex.h"

namespace digest {
namespace {

// SHA-256, looked up once: passing the fetched algorithm spares every digest the look-up by
// name that EVP_sha256() leaves to each initialisation.
const EVP_MD* algorithm() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

// One digest context per thread, reset by each use.
struct ThreadContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~ThreadContext() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

void Sha256::hex(char* out) const {
  for (size_t i = 0; i < kSize; i++) codec::putHexByte(out + 2 * i, bytes[i]);
}

std::string Sha256::hex() const {
  std::string out(2 * kSize, '0');
  hex(out.data());
  return out;
}

Sha256 sha256(std::string_view data) {
  thread_local ThreadContext context;
  Sha256 out;
  unsigned int len = 0;
  EVP_MD_CTX* ctx = context.ctx;
  if (ctx != nullptr && EVP_DigestInit_ex2(ctx, algorithm(), nullptr) &&
      EVP_DigestUpdate(ctx, data.data(), data.size()) && EVP_DigestFinal_ex(ctx, out.bytes, &len) &&
      len == Sha256::kSize)
    return out;
  // Out of memory in the library: the one-shot form allocates its own context.
  if (EVP_Digest(data.data(), data.size(), out.bytes, &len, EVP_sha256(), nullptr) == 1 &&
      len == Sha256::kSize)
    return out;
  throw std::runtime_error("SHA-256 failed");
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex2(ctx_, algorithm(), nullptr);
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

void Sha256Stream::update(const void* data, size_t size) {
  if (ok_) ok_ = EVP_DigestUpdate(ctx_, data, size) == 1;
}

Sha256 Sha256Stream::finish() {
  Sha256 out{};
  unsigned int len = 0;
  if (ok_) ok_ = EVP_DigestFinal_ex(ctx_, out.bytes, &len) == 1 && len == Sha256::kSize;
  return out;
}

}  // namespace digest
