#include "api/answer.h"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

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
  static constexpr char hex[] = "0123456789abcdef";
  out[0] = '"';
  for (unsigned i = 0; i < 32; i++) {
    out[1 + 2 * i] = hex[digest[i] >> 4];
    out[2 + 2 * i] = hex[digest[i] & 0xF];
  }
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

void writeJSON(const http::Request& r, http::Response& w, int status, std::string_view body) {
  w.body.assign(body);
  sendJSON(r, w, status);
}

namespace {

// The headers of a JSON answer; true when the request already holds tag (answer 304).
bool jsonHeaders(const http::Request& r, http::Response& w, std::string_view tag) {
  w.set("Content-Type", "application/json");
  w.set("Cache-Control", "no-store");
  w.set("ETag", tag);
  if (!etagMatches(r, tag)) return false;
  w.status = 304;
  w.body.clear();
  return true;
}

}  // namespace

void sendJSON(const http::Request& r, http::Response& w, int status) {
  char tag[kEntityTagSize];
  entityTag(w.body, tag);
  if (!jsonHeaders(r, w, std::string_view(tag, sizeof tag))) w.status = status;
}

namespace {

// Bodies from this size on are also kept in a file (CachedAnswer::file).
constexpr size_t kFileBackedBody = 256 * 1024;

// An anonymous in-memory file holding body; -1 when one cannot be made.
int inMemoryFile(std::string_view body) {
  int fd = ::memfd_create("answer", MFD_CLOEXEC);
  if (fd < 0) return -1;
  while (!body.empty()) {
    ssize_t n = ::write(fd, body.data(), body.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    body.remove_prefix(static_cast<size_t>(n));
  }
  return fd;
}

}  // namespace

CachedAnswer::~CachedAnswer() {
  if (file >= 0) ::close(file);
}

std::shared_ptr<const CachedAnswer> cachedAnswer(std::string body) {
  auto answer = std::make_shared<CachedAnswer>();
  answer->body = std::move(body);
  answer->body.shrink_to_fit();
  entityTag(answer->body, answer->tag);
  if (answer->body.size() >= kFileBackedBody) answer->file = inMemoryFile(answer->body);
  return answer;
}

void sendCached(const http::Request& r, http::Response& w,
                std::shared_ptr<const CachedAnswer> answer) {
  if (jsonHeaders(r, w, answer->etag())) return;
  w.status = 200;
  std::string_view body = answer->body;
  const int file = answer->file;
  w.share(std::move(answer), body, file);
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
