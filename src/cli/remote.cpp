/*
 * Turns the connection flags into a client, picks the bearer token, and sends requests with
 * retries. A command calls connectFlags first, since bearerToken reads the server's URL from the
 * resulting Remote to decide whether the token may be sent. It then passes its request through
 * authorize and exchange. exchange reports failures on standard error itself, so callers only map
 * the error with exitStatus.
 */
#include "cli/remote.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>

#include "cli/cli.h"
#include "store/files.h"

namespace cli {

const std::vector<Flag> kConnectionFlags = {
    {.name = "server", .required = true},
    {.name = "cacert"},
    {.name = "insecure", .takesValue = false},
    {.name = "retries"},
    {.name = "timeout"},
};

const std::vector<Flag> kBearerFlags = {
    {.name = "token-file"},
    {.name = "allow-insecure-token", .takesValue = false},
};

bool isLoopbackHost(std::string_view host) {
  // Only a host of 9 characters can be "localhost", so others skip the lowercase copy.
  if (host.size() == 9) {
    std::string lower(host);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "localhost") return true;
  }
  // With an error code make_address does not throw; a host name that is not a literal address
  // gives false, and no name is looked up.
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
        .is_loopback();
  return address.is_loopback();
}

void complain(const std::string& text) {
  std::string line = "manifest-agent: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

namespace {

// A whole number in [lo, hi], or none.
std::optional<int> number(const std::string& text, int lo, int hi) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so the end test rejects "5s"; ec covers
  // empty and overflowing text, and lo turns away negatives.
  if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi)
    return std::nullopt;
  return v;
}

std::string statusLine(const client::Response& r) {
  return std::to_string(r.status) + (r.reason.empty() ? "" : " " + r.reason);
}

// The server's message: an error answer's text without its closing line feed.
std::string message(const client::Response& r) {
  std::string m = r.body;
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
  return m;
}

}  // namespace

error::Result<Remote> connectFlags(const Args& args) {
  auto url = client::parseUrl(args.get("server"));
  if (!url) return error::fail(error::Kind::Invalid, "--server: " + url.error().message);
  client::Options options;
  if (args.has("cacert")) {
    options.caFile = args.get("cacert");
    // Opened only to test it, so that a wrong path is reported as a usage error and not later as a
    // failed connection.
    if (!std::ifstream(options.caFile).good())
      return error::fail(error::Kind::Invalid, "--cacert: cannot read " + options.caFile);
  }
  if (args.has("insecure")) {
    options.insecure = true;
    if (url->tls) complain("warning: --insecure: the server's certificate is not verified");
  }
  Remote remote;
  if (args.has("retries")) {
    auto n = number(args.get("retries"), 0, 100);
    if (!n)
      return error::fail(error::Kind::Invalid, "--retries wants a whole number from 0 to 100");
    remote.retry.retries = *n;
  }
  if (args.has("timeout")) {
    auto n = number(args.get("timeout"), 1, 86400);
    if (!n)
      return error::fail(error::Kind::Invalid, "--timeout wants whole seconds from 1 to 86400");
    options.ioTimeout = std::chrono::seconds(*n);
    // The connect timeout can be lowered here but not raised: a --timeout below the default
    // replaces it, while a longer one affects only ioTimeout.
    options.connectTimeout =
        std::min<std::chrono::milliseconds>(options.connectTimeout, std::chrono::seconds(*n));
  }
  remote.client = std::make_unique<client::Client>(std::move(*url), std::move(options));
  return remote;
}

error::Result<std::string> bearerToken(const Args& args, const Remote& remote) {
  std::string token;
  if (!args.has("token-file")) {
    // An unset variable and an empty one both give "", which authorize takes as no token; a token
    // file with an empty first line is an error instead.
    const char* env = std::getenv("API_TOKEN");
    token = env == nullptr ? "" : env;
  } else {
    auto text = store::readFile(args.get("token-file"));
    if (!text) return error::fail(error::Kind::Invalid, "--token-file: " + text.error().message);
    // Cuts at the first CR or LF, so "abc\r\n" gives "abc"; without a line end, find_first_of
    // returns npos and substr keeps the whole text.
    token = text->substr(0, text->find_first_of("\r\n"));
    if (token.empty())
      return error::fail(error::Kind::Invalid, "--token-file: " + args.get("token-file") +
                                                   " holds no token on its first line");
  }
  const client::Url& server = remote.client->server();
  if (!token.empty() && !server.tls && !isLoopbackHost(server.host) &&
      !args.has("allow-insecure-token"))
    return error::fail(error::Kind::Invalid, "refusing to send the token over plain http to " +
                                                 server.host +
                                                 " (use https, or --allow-insecure-token)");
  return token;
}

std::string idempotencyKey() {
  std::random_device random;
  std::string key = "\"";
  // Four 32-bit values of 8 hex digits each make 32 digits, 34 characters with the quotes, which
  // are part of the header value. part has 9 bytes for the terminating NUL.
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
    key += part;
  }
  return key + "\"";
}

void authorize(client::Request& request, const std::string& token) {
  // The token comes from a file or the environment: a flag would show in the process list.
  if (!token.empty()) request.headers.push_back({"Authorization", "Bearer " + token});
}

error::Result<client::Response> exchange(Remote& remote, const client::Request& request) {
  auto told = [](error::Kind kind, std::string text) {
    complain(text);
    return error::fail(kind, std::move(text));
  };
  // Called before each wait; retry counts from 0, so the first failure reads "attempt 1 failed".
  auto notice = [](int retry, std::chrono::milliseconds delay,
                   const std::expected<client::Response, client::Error>& outcome) {
    std::string what = outcome ? "server error " + statusLine(*outcome) : outcome.error().message;
    complain("attempt " + std::to_string(retry + 1) + " failed (" + what + "); retrying in " +
             std::to_string(delay.count()) + " ms");
  };
  auto outcome = client::sendWithRetries(*remote.client, request, remote.retry, notice);
  // No answer was received, so the client's own error goes back with its kind unchanged.
  if (!outcome) {
    complain(outcome.error().message);
    return std::unexpected(std::move(outcome.error()));
  }
  const client::Response& r = *outcome;
  if (r.status >= 200 && r.status <= 299) return r;
  // A retryable answer at this point has used up its retries. This test precedes the 4xx one, so a
  // 4xx that retryable accepts counts as Transfer and exits with kUnreachable, not kRefused.
  if (client::retryable(r))
    return told(error::Kind::Transfer, "server error " + statusLine(r) + ": " + message(r));
  if (r.status >= 400 && r.status <= 499)
    return told(error::Kind::Refused, statusLine(r) + ": " + message(r));
  // What remains, such as a redirect, is refused; its Location is shown so the user can correct
  // --server.
  std::string location(r.header("Location"));
  return told(error::Kind::Refused, "unexpected answer " + statusLine(r) +
                                        (location.empty() ? "" : " (Location: " + location + ")"));
}

int exitStatus(const error::Error& e) {
  return e.kind == error::Kind::Refused ? kRefused : kUnreachable;
}

}  // namespace cli
