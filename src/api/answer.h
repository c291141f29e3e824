// Answer conventions shared by the handlers: JSON answers with entity tags and conditional
// 304, CORS, strict bounded JSON bodies, and method refusal.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "http/message.h"
#include "json/reader.h"
#include "json/writer.h"
#include "locking/mutex.h"
#include "sign/signer.h"

namespace api {

// Turns on signatures for every JSON answer (200 and 304): set once at start-up, before
// serving; nullptr (the default) leaves every answer unsigned.
void setSigner(const sign::Signer* signer);
const sign::Signer* signer();

// The signed headers of one body, for status 200 and 304, made on first use and renewed
// when half their lifetime has passed: one request renews, the others meanwhile send the
// previous headers, still valid. Each version stays until the owner goes, so a reader never
// sees one freed.
class AnswerSignatures {
 public:
  // The headers for status (200 or 304) of body at now, signed by s.
  const sign::SignedHeaders& get(const sign::Signer& s, int status, std::string_view body,
                                 std::chrono::sys_seconds now) const EXCLUDES(mu_);

 private:
  struct Slot {
    std::atomic<const sign::SignedHeaders*> current{nullptr};
    std::atomic_flag renewing;
  };
  mutable Slot slots_[2];
  mutable locking::Mutex mu_;
  // Every version made, oldest first.
  mutable std::vector<std::unique_ptr<const sign::SignedHeaders>> made_ GUARDED_BY(mu_);
};

// Length of an entity tag: two quotes around 64 hex digits.
inline constexpr size_t kEntityTagSize = 66;

// "\"" + lowercase hex SHA-256 of body + "\"".
std::string entityTag(std::string_view body);
// The same, written to out, which has room for kEntityTagSize bytes.
void entityTag(std::string_view body, char* out);

// True when the request's If-None-Match names tag (weak prefix and quotes ignored, any entry
// of a comma-separated list; "*" matches nothing).
bool etagMatches(const http::Request& r, std::string_view tag);

// Sends body (already serialised JSON) with status: Content-Type "application/json",
// Cache-Control "no-store", ETag; 304 without body when If-None-Match names the tag.
void writeJSON(const http::Request& r, http::Response& w, int status, std::string_view body);
// writeJSON for a body already serialised into w.body (its capacity is reused across the
// requests of a connection).
void sendJSON(const http::Request& r, http::Response& w, int status);

// A JSON answer made once and sent many times: its body and entity tag.
struct CachedAnswer {
  std::string body;
  char tag[kEntityTagSize];
  // A large body is also kept in an anonymous in-memory file, which the connection can send
  // without copying it; -1 when there is none.
  int file = -1;
  // Its signatures, when signing is on.
  AnswerSignatures signatures;

  CachedAnswer() = default;
  CachedAnswer(const CachedAnswer&) = delete;
  CachedAnswer& operator=(const CachedAnswer&) = delete;
  ~CachedAnswer();
  std::string_view etag() const { return {tag, kEntityTagSize}; }
};
std::shared_ptr<const CachedAnswer> cachedAnswer(std::string body);
// The cached answer whose body write(json::Writer&) makes, compact.
template <class F>
std::shared_ptr<const CachedAnswer> cachedAnswerOf(F&& write) {
  std::string body;
  json::Writer out(body, false);
  write(out);
  return cachedAnswer(std::move(body));
}
// Sends answer with status 200 as writeJSON would, sharing its body without a copy.
void sendCached(const http::Request& r, http::Response& w,
                std::shared_ptr<const CachedAnswer> answer);

// Sets Access-Control-Allow-Origin and Vary (and, when signing is on,
// Access-Control-Expose-Headers naming the signature headers); answers an OPTIONS preflight
// completely and returns true for it.
bool cors(const http::Request& r, http::Response& w);

// 405 "method not allowed".
void methodNotAllowed(http::Response& w);

// The write endpoints, which differ in the status of a failed write.
enum class WriteRoute { Publish, Products, Config };
// The one place where errors become statuses: 400 for input that cannot be read and for a
// refused change; for a change whose storing failed, 500 on config and 400 on publish and
// products; 500 for any other kind.
int statusOf(error::Kind kind, WriteRoute route);
// Answers e on route: its kind's status and its message.
void answerError(http::Response& w, const error::Error& e, WriteRoute route);

// Parses the body as one JSON value (at most the body limit; what follows the value is not
// examined) and hands it to decode(d, value), with d strict. The error's message is
// "invalid json: " and the reader's or decoder's message.
template <class F>
[[nodiscard]] error::Result<> parseJSON(const http::Request& r, F&& decode);

}  // namespace api

#include "json/decode.h"

namespace api {

template <class F>
error::Result<> parseJSON(const http::Request& r, F&& decode) {
  auto doc = json::parse(r.body);
  if (!doc) return error::fail(error::Kind::Invalid, "invalid json: " + doc.error().message);
  json::Decoder d(true);
  if (!decode(d, doc->root()))
    return error::fail(error::Kind::Invalid, "invalid json: " + d.result().error().message);
  return {};
}

}  // namespace api
