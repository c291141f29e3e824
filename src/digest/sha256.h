// SHA-256: of bytes at once, or of a stream fed in pieces.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace digest {

// A SHA-256 digest: 32 bytes.
struct Sha256 {
  static constexpr size_t kSize = 32;
  unsigned char bytes[kSize];

  // The 32 bytes as text (not printable).
  std::string_view raw() const { return {reinterpret_cast<const char*>(bytes), kSize}; }
  // 64 lowercase hex digits, written to out, which has room for them.
  void hex(char* out) const;
  std::string hex() const;
};

// The SHA-256 of data. Throws std::runtime_error when the library cannot make one (out of
// memory).
Sha256 sha256(std::string_view data);

// SHA-256 of data given in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  // False when the library could not start a digest; update and finish then do nothing.
  bool ok() const { return ok_; }
  void update(const void* data, size_t size);
  // The digest of everything given; the stream is spent.
  Sha256 finish();

 private:
  evp_md_ctx_st* ctx_;
  bool ok_;
};

}  // namespace digest
