// The error value of every fallible operation: the message the caller passes on, logs or
// answers with, and the kind of failure, which decides what the caller does about it (the
// answer's status, a retry, an exit). Results carry it as std::expected<T, Error>; nothing
// that a caller is expected to recover from throws.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <string>

namespace error {

enum class Kind : uint8_t {
  Invalid,    // input that cannot be read: a body, a file, a key, an argument, an address
  Refused,    // a change that breaks a rule; nothing was changed
  Storage,    // a change made in memory whose storing failed
  System,     // the system refused an operation on a file, a socket or a resource
  NotFound,   // a file (or a folder on its path) that does not exist
  Connect,    // another server could not be reached
  TlsVerify,  // another server's certificate is not trusted or does not name it
  Transfer,   // a request to another server broke, timed out or got no HTTP/1.1 answer
  Mismatch,   // an idempotency key already used by a request other than this one
};

struct Error {
  using Kind = ::error::Kind;
  std::string message;
  Kind kind = Kind::Invalid;
  // The other server's own number for the failure, where it gives one (etcd's gRPC code);
  // 0 when none.
  int code = 0;
};

template <class T = void>
using Result = std::expected<T, Error>;

// The failed result of this kind and message: `return error::fail(Kind::Refused, "...")`.
inline std::unexpected<Error> fail(Kind kind, std::string message) {
  return std::unexpected(Error{std::move(message), kind});
}

// text with its first letter in lower case, as inside a message line ("address already in
// use"); a leading acronym ("EOF") stays as it is.
inline std::string lowerFirst(std::string text) {
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The system's text for the errno value err, as lowerFirst gives it ("no such file or
// directory").
inline std::string systemText(int err) { return lowerFirst(std::strerror(err)); }

}  // namespace error
