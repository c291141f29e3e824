// The request view and response builder that handlers see. They know nothing of sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// Largest request body a handler is given; the rest of a larger body is never read.
inline constexpr size_t kBodyLimit = 1 << 20;

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// One request as a handler sees it. The views point into the connection's buffers and are
// valid for the duration of the handler call.
struct Request {
  std::string_view method;           // exactly as sent, case kept
  std::string_view target;           // the request-target as sent
  std::string_view path;             // target up to '?', still percent-encoded
  std::string_view rawQuery;         // after the first '?', without it; empty when none
  std::vector<HeaderField> headers;  // in the order received
  std::string_view body;             // at most kBodyLimit bytes
  bool bodyTruncated = false;        // the body was longer than kBodyLimit

  // The first value of a header (name compared without regard to case); "" when absent.
  std::string_view header(std::string_view name) const;
  // The first value given for key in the query, percent-decoded, '+' read as a blank; ""
  // when absent.
  std::string query(std::string_view key) const;
  // query(keys[i]) into values[i] for each of up to 16 distinct keys, in one pass over the
  // query; values keep their capacity.
  void query(std::span<const std::string_view> keys, std::span<std::string> values) const;
  // The path with percent escapes resolved.
  std::string decodedPath() const;
  // The same as a view: path itself when it holds no '%' (most paths), else decodedPath()
  // kept in scratch.
  std::string_view decodedPath(std::string& scratch) const;
};

class Response;

// Fills in an answer that was deferred; runs on the thread of the answer's connection.
using Fill = std::function<void(Response&)>;

// The handle of a deferred answer (Response::defer). Copyable; complete may be called from
// any thread, and only its first call counts.
class Deferred {
 public:
  // Finishes the answer: fill builds it on the connection's thread, then it is sent.
  void complete(Fill fill) const;

  struct State;

 private:
  friend class Response;
  std::shared_ptr<State> state_;
};

// The answer a handler builds. Header names are compared without regard to case.
class Response {
 public:
  int status = 200;
  std::string body;
  // Who asked for the change a write answers, for the access log; "" when not told.
  std::string actor;
  // For the access log: "candidate" or "release" when a rollout decided a look-up's answer;
  // "" otherwise. Static texts only.
  std::string_view variant;

  // The body to send: the shared bytes when share was called, else body.
  std::string_view content() const { return shared_ ? sharedBytes_ : std::string_view(body); }
  // Sends bytes, kept alive by owner, as the body without copying them. body is cleared.
  // file, when not -1, is an open file (kept open by owner) that holds exactly bytes from its
  // start: a large body may then be sent from it without passing through the process.
  void share(std::shared_ptr<const void> owner, std::string_view bytes, int file = -1);
  // The file of a shared body, -1 when none.
  int contentFile() const { return shared_ ? sharedFile_ : -1; }

  // Marks the answer as finished later, from another thread perhaps: the handler returns at
  // once and the connection waits (reading nothing more) until the handle's complete runs.
  // Headers set so far stay. The request stays valid until the answer is sent.
  Deferred defer();
  bool deferred() const { return deferred_ != nullptr; }
  // For whoever sends the answer: calls resume(fill) once the deferred answer is completed
  // (at once when it already is, else on the completing thread) and clears the mark.
  void onCompleted(std::function<void(Fill)> resume);

  // Sets a header, replacing any earlier value of the same name.
  void set(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  // "" when absent.
  std::string_view get(std::string_view name) const;

  // The error-answer form: status, Content-Type "text/plain; charset=utf-8",
  // X-Content-Type-Options "nosniff", no Content-Length, body = message + "\n". Headers set
  // earlier stay.
  void error(int status, std::string_view message);

  // Headers in the order they were first set (the live ones only).
  struct Field {
    std::string name;
    std::string value;
  };
  std::span<const Field> fields() const { return {fields_.data(), used_}; }

  // Back to an empty 200 answer, keeping allocated capacity.
  void clear();

 private:
  std::vector<Field> fields_;
  size_t used_ = 0;  // fields_[0, used_) are live; the rest keep capacity for reuse
  std::shared_ptr<const void> shared_;
  std::string_view sharedBytes_;
  int sharedFile_ = -1;
  std::shared_ptr<Deferred::State> deferred_;
};

// For a caller without a connection (tests, tools): waits until the deferred answer of w,
// if any, is completed and fills w on this thread.
void finishDeferred(Response& w);

}  // namespace http
