// What the commands share about the server: the connection flags, the client they make,
// sending with retries (each retry told on standard error), and the exit status of an outcome.
#pragma once

#include <expected>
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

// Sends with retries. On an answer of 2xx gives it; otherwise reports on standard error and
// gives the exit status: 1 for 4xx and other refusals, 3 when the server could not be
// reached or kept failing.
[[nodiscard]] std::expected<client::Response, int> exchange(Remote& remote,
                                                            const client::Request& request);

// Whether host (a URL's host, IPv6 without brackets) names this machine: "localhost" in any
// case, or a loopback address (127.0.0.0/8, ::1, and 127.0.0.0/8 mapped into IPv6).
bool isLoopbackHost(std::string_view host);

// Writes "manifest-agent: " + text + "\n" to standard error.
void complain(const std::string& text);

}  // namespace cli
