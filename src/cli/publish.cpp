// `manifest-agent publish`: hashes the assets, builds the publish body and posts it.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/hash_file.h"
#include "cli/remote.h"
#include "json/instant.h"
#include "json/writer.h"
#include "store/files.h"
#include "store/records_json.h"

namespace cli {

namespace {

// The slot's flags are named as the slot's members.
std::vector<Flag> publishFlags() {
  std::vector<Flag> flags = kConnectionFlags;
  for (std::string_view name : store::kSlotKeys) flags.push_back({.name = name, .required = true});
  flags.push_back({.name = "version", .required = true});
  flags.push_back({.name = "build"});
  flags.push_back({.name = "released-at"});
  flags.push_back({.name = "notes-url"});
  flags.push_back({.name = "meta", .repeated = true});
  flags.push_back({.name = "asset", .required = true, .repeated = true});
  flags.push_back({.name = "token-file"});
  flags.push_back({.name = "allow-insecure-token", .takesValue = false});
  return flags;
}

// The bearer token to send: the first line of --token-file, else API_TOKEN; "" for none.
error::Result<std::string> tokenOf(const Args& args) {
  if (!args.has("token-file")) {
    const char* token = std::getenv("API_TOKEN");
    return std::string(token == nullptr ? "" : token);
  }
  auto text = store::readFile(args.get("token-file"));
  if (!text) return error::fail(error::Kind::Invalid, "--token-file: " + text.error().message);
  std::string token = text->substr(0, text->find_first_of("\r\n"));
  if (token.empty())
    return error::fail(error::Kind::Invalid, "--token-file: " + args.get("token-file") +
                                                 " holds no token on its first line");
  return token;
}

std::string publishBody(const Args& args, store::Release release) {
  const auto& k = store::kSlotKeys;
  const store::PublishRequest request{args.get(k[0]),    args.get(k[1]), args.get(k[2]),
                                      args.get(k[3]),    args.get(k[4]), args.get(k[5]),
                                      std::move(release)};
  return store::toJSON(request, false);
}

// A key of this invocation, the same on each retry: the service makes the publish once
// however many attempts reach it.
std::string idempotencyKey() {
  std::random_device random;
  std::string key = "\"";
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
    key += part;
  }
  return key + "\"";
}

}  // namespace

int publishCommand(std::span<char* const> argv) {
  static const std::vector<Flag> flags = publishFlags();
  auto args = Args::parse(argv, flags);
  if (!args) return usageError("publish", args.error().message);
  if (args->helpAsked()) return showUsage("publish");
  auto remote = connectFlags(*args);
  if (!remote) return usageError("publish", remote.error().message);
  auto token = tokenOf(*args);
  if (!token) return usageError("publish", token.error().message);
  const client::Url& server = remote->client->server();
  if (!token->empty() && !server.tls && !isLoopbackHost(server.host) &&
      !args->has("allow-insecure-token"))
    return usageError("publish", "refusing to send the token over plain http to " + server.host +
                                     " (use https, or --allow-insecure-token)");

  store::Release release;
  release.Version = args->get("version");
  release.Build = args->get("build");
  release.NotesURL = args->get("notes-url");
  if (args->has("released-at")) {
    auto at = json::parseRFC3339(args->get("released-at"));
    if (!at) return usageError("publish", "--released-at: " + at.error().message);
    release.ReleasedAt = *at;
  } else {
    release.ReleasedAt = json::Instant::nowUTC();
  }
  for (const std::string& m : args->all("meta")) {
    auto kv = splitPair(m, "meta", "KEY=VALUE");
    if (!kv) return usageError("publish", kv.error().message);
    if (!release.Meta) release.Meta.emplace();
    (*release.Meta)[kv->first] = kv->second;
  }
  std::vector<std::string> files;
  release.Assets.emplace();
  for (const std::string& a : args->all("asset")) {
    auto pair = splitPair(a, "asset", "FILE=URL");
    if (!pair) return usageError("publish", pair.error().message);
    files.push_back(pair->first);
    store::Asset asset;
    asset.URL = pair->second;
    release.Assets->push_back(std::move(asset));
  }

  auto digests = hashFiles(files, std::max(1u, std::thread::hardware_concurrency()));
  for (size_t i = 0; i < digests.size(); i++) {
    if (!digests[i])
      return usageError("publish", "cannot read asset " + digests[i].error().message);
    (*release.Assets)[i].SHA256 = digests[i]->sha256;
    (*release.Assets)[i].Size = digests[i]->size;
  }

  client::Request request{
      .method = "POST",
      .target = remote->client->server().target("/v1/publish"),
      .headers = {{"Content-Type", "application/json"}, {"Idempotency-Key", idempotencyKey()}},
      .body = publishBody(*args, std::move(release))};
  // The token comes from a file or the environment: a flag would show in the process list.
  if (!token->empty()) request.headers.push_back({"Authorization", "Bearer " + *token});

  auto answer = exchange(*remote, request);
  if (!answer) return exitStatus(answer.error());
  std::string out;
  for (size_t i = 0; i < files.size(); i++)
    out += digests[i]->sha256 + "  " + std::to_string(digests[i]->size) + "  " + files[i] + "\n";
  out += answer->body + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return kDone;
}

}  // namespace cli
