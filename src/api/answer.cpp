#include "api/answer.h"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "codec/hex.h"
#include "http/ascii.h"
#include "store/memo.h"
#include "store/text.h"

namespace api {

namespace {
const sign::Signer* gSigner = nullptr;
}  // namespace

void setSigner(const sign::Signer* signer) { gSigner = signer; }
const sign::Signer* signer() { return gSigner; }

const sign::SignedHeaders& AnswerSignatures::get(const sign::Signer& s, int status,
                                                 std::string_view body,
                                                 std::chrono::sys_seconds now) const {
  Slot& slot = slots_[status == 304 ? 1 : 0];
  const sign::SignedHeaders* current = slot.current.load(std::memory_order_acquire);
  if (current != nullptr && !s.renewalDue(*current, now)) return *current;
  // Renewal: the first to see it due signs; the others keep sending what is still valid.
  if (current != nullptr && slot.renewing.test_and_set(std::memory_order_acquire)) return *current;
  struct Release {
    Slot& slot;
    bool owned;
    ~Release() {
      if (owned) slot.renewing.clear(std::memory_order_release);
    }
  } release{slot, current != nullptr};
  locking::MutexLock lock(mu_);
  // Concurrent first callers wait for the one that signs; a renewer that read the headers
  // before another renewal finished finds them renewed.
  current = slot.current.load(std::memory_order_acquire);
  if (current != nullptr && !s.renewalDue(*current, now)) return *current;
  made_.push_back(std::make_unique<const sign::SignedHeaders>(s.sign(status, body, now)));
  current = made_.back().get();
  slot.current.store(current, std::memory_order_release);
  return *current;
}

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

namespace {

std::chrono::sys_seconds nowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// Adds the signature headers of w's status (when 200 or 304) for the body signatures keep.
void addSignature(http::Response& w, const sign::Signer& s, const AnswerSignatures& signatures,
                  std::string_view body) {
  if (w.status != 200 && w.status != 304) return;
  const sign::SignedHeaders& h = signatures.get(s, w.status, body, nowSeconds());
  w.set("Content-Digest", h.contentDigest);
  w.set("Signature-Input", h.signatureInput);
  w.set("Signature", h.signature);
}

}  // namespace

void sendJSON(const http::Request& r, http::Response& w, int status) {
  char tag[kEntityTagSize];
  entityTag(w.body, tag);
  const std::string_view etag(tag, sizeof tag);
  if (gSigner == nullptr) {
    if (!jsonHeaders(r, w, etag)) w.status = status;
    return;
  }
  // Answers made per request share their signatures by entity tag, so that one body is
  // signed once per renewal, not per request.
  static const store::Memo signed_(256);
  auto signatures = signed_.get<AnswerSignatures>(
      etag, [] { return std::make_shared<const AnswerSignatures>(); });
  const std::string body = w.body;
  if (!jsonHeaders(r, w, etag)) w.status = status;
  addSignature(w, *gSigner, *signatures, body);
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
  if (gSigner != nullptr) {
    const auto now = nowSeconds();
    for (int status : {200, 304}) (void)answer->signatures.get(*gSigner, status, answer->body, now);
  }
  return answer;
}

void sendCached(const http::Request& r, http::Response& w,
                std::shared_ptr<const CachedAnswer> answer) {
  const bool notModified = jsonHeaders(r, w, answer->etag());
  if (!notModified) w.status = 200;
  if (gSigner != nullptr) addSignature(w, *gSigner, answer->signatures, answer->body);
  if (notModified) return;
  std::string_view body = answer->body;
  const int file = answer->file;
  w.share(std::move(answer), body, file);
}

bool cors(const http::Request& r, http::Response& w) {
  w.set("Access-Control-Allow-Origin", "*");
  w.set("Vary", "Origin");
  if (gSigner != nullptr) w.set("Access-Control-Expose-Headers", sign::kSignedHeaderNames);
  if (r.method != "OPTIONS") return false;
  w.set("Access-Control-Allow-Methods", "GET,POST,OPTIONS");
  w.set("Access-Control-Allow-Headers", "Authorization,Content-Type");
  w.status = 204;
  w.body.clear();
  return true;
}

void methodNotAllowed(http::Response& w) { w.error(405, "method not allowed"); }

int statusOf(error::Kind kind, WriteRoute route) {
  switch (kind) {
    case error::Kind::Invalid:
    case error::Kind::Refused:
      return 400;
    case error::Kind::Storage:
      return route == WriteRoute::Config ? 500 : 400;
    case error::Kind::System:
    case error::Kind::NotFound:
    case error::Kind::Connect:
    case error::Kind::TlsVerify:
    case error::Kind::Transfer:
      break;
  }
  return 500;
}

void answerError(http::Response& w, const error::Error& e, WriteRoute route) {
  w.error(statusOf(e.kind, route), e.message);
}

}  // namespace api
