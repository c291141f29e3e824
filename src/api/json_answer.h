// JSON answers: entity tag and conditional 304, no-store, signatures when a signer is given
// (nullptr: signing is off, and no byte of an answer changes); and answers made once and
// sent many times.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/entity_tag.h"
#include "api/signatures.h"
#include "http/message.h"
#include "json/writer.h"

namespace api {

// Sends body (already serialised JSON) with status: Content-Type "application/json",
// Cache-Control "no-store", ETag; 304 without body when If-None-Match names the tag.
void writeJSON(const http::Request& r, http::Response& w, int status, std::string_view body,
               const sign::Signer* signer);
// writeJSON for a body already serialised into w.body (its capacity is reused across the
// requests of a connection).
void sendJSON(const http::Request& r, http::Response& w, int status, const sign::Signer* signer);

// A JSON answer made once and sent many times: its body and entity tag.
struct CachedAnswer {
  std::string body;
  char tag[kEntityTagSize];
  // A large body is also kept in an anonymous in-memory file, which the connection can send
  // without copying it; -1 when there is none.
  int file = -1;
  // Its signatures, when signing is on, and the revision they cover (a look-up's, sent as
  // Manifest-Revision).
  AnswerSignatures signatures;
  std::optional<int64_t> revision;

  CachedAnswer() = default;
  CachedAnswer(const CachedAnswer&) = delete;
  CachedAnswer& operator=(const CachedAnswer&) = delete;
  ~CachedAnswer();
  std::string_view etag() const { return {tag, kEntityTagSize}; }
  // The bytes it takes, its signatures' included (what a memo's budget counts).
  size_t memoryBytes() const { return sizeof *this + body.capacity() + signatures.memoryBytes(); }
};
// Signed by signer when there is one, covering revision when given.
std::shared_ptr<const CachedAnswer> cachedAnswer(std::string body, const sign::Signer* signer,
                                                 std::optional<int64_t> revision = std::nullopt);
// The cached answer whose body write(json::Writer&) makes, compact.
template <class F>
std::shared_ptr<const CachedAnswer> cachedAnswerOf(const sign::Signer* signer, F&& write,
                                                   std::optional<int64_t> revision = std::nullopt) {
  std::string body;
  json::Writer out(body, false);
  write(out);
  return cachedAnswer(std::move(body), signer, revision);
}
// Sends answer with status 200 as writeJSON would, sharing its body without a copy, signed
// by signer when there is one.
void sendCached(const http::Request& r, http::Response& w,
                std::shared_ptr<const CachedAnswer> answer, const sign::Signer* signer);

}  // namespace api
