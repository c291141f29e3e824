// `manifest-agent publish`: hashes the assets, builds the publish body and posts it.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cli/changes.h"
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
  flags.insert(flags.end(), kBearerFlags.begin(), kBearerFlags.end());
  flags.push_back({.name = "rollout"});
  flags.push_back({.name = "step", .repeated = true});
  return flags;
}

// The publish request, with the "rollout" member when one is given.
std::string publishBody(const Args& args, store::Release release, const std::string& rollout) {
  const auto& k = store::kSlotKeys;
  // The fields are filled by position, so the order of kSlotKeys must match that of the request's
  // first six fields.
  const store::PublishRequest request{args.get(k[0]),    args.get(k[1]), args.get(k[2]),
                                      args.get(k[3]),    args.get(k[4]), args.get(k[5]),
                                      std::move(release)};
  std::string body = store::toJSON(request, false);
  // Inserts before the last character, so toJSON must end in the closing brace with nothing after
  // it: {"a":1} becomes {"a":1,"rollout":...}. The leading comma is valid because the request
  // already has members.
  if (!rollout.empty()) body.insert(body.size() - 1, ",\"rollout\":" + rollout);
  return body;
}

}  // namespace

// Checks the flags, token and rollout before hashing, so a usage mistake is reported without first
// reading large assets. Nothing is sent unless every asset could be hashed.
int publishCommand(std::span<char* const> argv) {
  static const std::vector<Flag> flags = publishFlags();
  auto args = Args::parse(argv, flags);
  if (!args) return usageError("publish", args.error().message);
  if (args->helpAsked()) return showUsage("publish");
  auto remote = connectFlags(*args);
  if (!remote) return usageError("publish", remote.error().message);
  auto token = bearerToken(*args, *remote);
  if (!token) return usageError("publish", token.error().message);
  auto rollout = publishRollout(*args);
  if (!rollout) return usageError("publish", rollout.error().message);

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
    // Meta is created at the first --meta, so without the flag it stays unset instead of becoming
    // an empty map. A repeated key keeps its last value.
    if (!release.Meta) release.Meta.emplace();
    (*release.Meta)[kv->first] = kv->second;
  }
  // files, release.Assets and later digests share one index: entry i of each belongs to the i-th
  // --asset. Code that adds to or reorders one must do the same to the others.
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

  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  auto digests = hashFiles(files, std::max(1u, std::thread::hardware_concurrency()));
  for (size_t i = 0; i < digests.size(); i++) {
    // Results come in command-line order, so the first unreadable asset named is the first one
    // given, whichever thread failed first.
    if (!digests[i])
      return usageError("publish", "cannot read asset " + digests[i].error().message);
    (*release.Assets)[i].SHA256 = digests[i]->sha256;
    (*release.Assets)[i].Size = digests[i]->size;
  }

  // The key is generated once, as the request is built; exchange resends this same request, so its
  // retries carry the same key.
  client::Request request{
      .method = "POST",
      .target = remote->client->server().target("/v1/publish"),
      .headers = {{"Content-Type", "application/json"}, {"Idempotency-Key", idempotencyKey()}},
      .body = publishBody(*args, std::move(release), *rollout)};
  authorize(request, *token);

  auto answer = exchange(*remote, request);
  if (!answer) return exitStatus(answer.error());
  std::string out;
  // The release was moved into the body above, so the digests and sizes are taken from digests.
  // One line per asset precedes the server's answer.
  for (size_t i = 0; i < files.size(); i++)
    out += digests[i]->sha256 + "  " + std::to_string(digests[i]->size) + "  " + files[i] + "\n";
  out += answer->body + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return kDone;
}

}  // namespace cli
