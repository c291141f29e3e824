#include "api/json_answer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "store/memo.h"

namespace api {

void writeJSON(const http::Request& r, http::Response& w, int status, std::string_view body,
               const sign::Signer* signer) {
  w.body.assign(body);
  sendJSON(r, w, status, signer);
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
                  std::string_view body, std::optional<int64_t> revision = std::nullopt) {
  if (w.status != 200 && w.status != 304) return;
  const auto h = signatures.get(s, w.status, body, revision, nowSeconds());
  w.set("Content-Digest", h->contentDigest);
  w.set("Signature-Input", h->signatureInput);
  w.set("Signature", h->signature);
  if (!h->revision.empty()) w.set("Manifest-Revision", h->revision);
}

}  // namespace

void sendJSON(const http::Request& r, http::Response& w, int status, const sign::Signer* s) {
  char tag[kEntityTagSize];
  entityTag(w.body, tag);
  const std::string_view etag(tag, sizeof tag);
  if (s == nullptr) {
    if (!jsonHeaders(r, w, etag)) w.status = status;
    return;
  }
  // Answers made per request share their signatures by entity tag and signer, so that one
  // body is signed once per renewal, not per request.
  static const store::Memo signed_(256);
  std::string key(etag);
  key.append(reinterpret_cast<const char*>(&s), sizeof s);
  auto signatures =
      signed_.get<AnswerSignatures>(key, [] { return std::make_shared<const AnswerSignatures>(); });
  const std::string body = w.body;
  if (!jsonHeaders(r, w, etag)) w.status = status;
  addSignature(w, *s, *signatures, body);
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

std::shared_ptr<const CachedAnswer> cachedAnswer(std::string body, const sign::Signer* signer,
                                                 std::optional<int64_t> revision) {
  auto answer = std::make_shared<CachedAnswer>();
  answer->body = std::move(body);
  answer->body.shrink_to_fit();
  entityTag(answer->body, answer->tag);
  if (answer->body.size() >= kFileBackedBody) answer->file = inMemoryFile(answer->body);
  answer->revision = revision;
  if (signer != nullptr) {
    const auto now = nowSeconds();
    for (int status : {200, 304})
      (void)answer->signatures.get(*signer, status, answer->body, revision, now);
  }
  return answer;
}

void sendCached(const http::Request& r, http::Response& w,
                std::shared_ptr<const CachedAnswer> answer, const sign::Signer* signer) {
  const bool notModified = jsonHeaders(r, w, answer->etag());
  if (!notModified) w.status = 200;
  if (signer != nullptr)
    addSignature(w, *signer, answer->signatures, answer->body, answer->revision);
  if (notModified) return;
  std::string_view body = answer->body;
  const int file = answer->file;
  w.share(std::move(answer), body, file);
}

}  // namespace api
