// What the commands share about the server: the connection flags, the client they make,
// sending with retries (each retry told on standard error), and the exit status of an outcome.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/args.h"
#include "client/client.h"
#include "client/retry.h"

namespace cli {

// --server, --cacert, --insecure, --retries, --timeout.
extern const std::vector<Flag> kConnectionFlags;

struct Remote {
  std::unique_ptr<client::Client> client;
  client::RetryPolicy retry;
};

// The client for the connection flags; the error (of kind Invalid) is a usage error's
// message. Says on
// standard error when verification is off.
[[nodiscard]] error::Result<Remote> connectFlags(const Args& args);

// --token-file, --allow-insecure-token: the bearer token of the write commands.
extern const std::vector<Flag> kBearerFlags;

// The bearer token to send: the first line of --token-file, else API_TOKEN; "" for none.
// Refused (kind Invalid, a usage error's message) when it would go over plain http to a host
// other than this machine without --allow-insecure-token.
[[nodiscard]] error::Result<std::string> bearerToken(const Args& args, const Remote& remote);

// Adds the Authorization header for token, unless it is "".
void authorize(client::Request& request, const std::string& token);

// An Idempotency-Key for one invocation, the same on each retry: the service makes the change
// once however many attempts reach it.
std::string idempotencyKey();

// Sends with retries. On an answer of 2xx gives it; otherwise reports on standard error and
// gives what it reported: of kind Refused for 4xx and other refusals, else the client's
// failure (Connect, TlsVerify, Transfer; also Transfer for 5xx after every retry).
[[nodiscard]] error::Result<client::Response> exchange(Remote& remote,
                                                       const client::Request& request);
// The exit status of exchange's error: 1 (kRefused) for a refusal, else 3 (kUnreachable).
int exitStatus(const error::Error& e);

// Whether host (a URL's host, IPv6 without brackets) names this machine: "localhost" in any
// case, or a loopback address (127.0.0.0/8, ::1, and 127.0.0.0/8 mapped into IPv6).
bool isLoopbackHost(std::string_view host);

// Writes "manifest-agent: " + text + "\n" to standard error.
void complain(const std::string& text);

}  // namespace cli
