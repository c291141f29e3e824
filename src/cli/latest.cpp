// `manifest-agent latest`: prints the latest release of a slot, then runs the checks asked
// for on the answer (--verify-key FILE: the answer is signed by a key of that PEM file or
// JWK Set, in date, and names the slot asked for; --state FILE: its revision is not lower
// than one seen before; --check FILE: the file is one of the release's assets).
// `manifest-agent keys`: prints the server's JWK Set once its signature is checked.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>

#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/hash_file.h"
#include "cli/remote.h"
#include "cli/seen.h"
#include "http/ascii.h"
#include "sign/jwk.h"
#include "sign/verifier.h"
#include "store/records_json.h"

namespace cli {

namespace {

// The slot's flags are named as the slot's members; the product may be left to the server.
std::vector<Flag> latestFlags() {
  std::vector<Flag> flags = kConnectionFlags;
  for (std::string_view name : store::kSlotKeys)
    flags.push_back({.name = name, .required = name != store::kSlotKeys[0]});
  flags.push_back({.name = "check"});
  flags.push_back({.name = "verify-key"});
  flags.push_back({.name = "state"});
  flags.push_back({.name = "client"});
  flags.push_back({.name = "interactive", .takesValue = false});
  return flags;
}

// A check of an answer beyond its status: none when it passes, else why not.
using Check = std::function<std::optional<std::string>(const client::Response&)>;

// The file's digest and size equal those of one asset of the answer's release. An asset
// that states no size (it is left out when zero) is matched by its digest alone.
Check fileCheck(std::string path, FileDigest file) {
  return [path = std::move(path),
          file = std::move(file)](const client::Response& r) -> std::optional<std::string> {
    auto doc = json::parse(r.body);
    if (!doc) return "the answer is not JSON: " + doc.error().message;
    store::Release release;
    json::Decoder d(false);
    for (auto m : doc->root().members())
      if (m.key == store::kReleaseKey && !store::read(d, m.value, release, store::kReleaseKey))
        return "the answer's release cannot be read: " + d.result().error().message;
    for (const store::Asset& a : release.Assets.value_or(std::vector<store::Asset>{})) {
      if (http::detail::iequals(a.SHA256, file.sha256) && (a.Size == file.size || a.Size == 0)) {
        complain(path + " matches " + a.URL);
        return std::nullopt;
      }
    }
    return path + " (sha256 " + file.sha256 + ", " + std::to_string(file.size) +
           " bytes) matches no asset of the answer";
  };
}

// The answer r carries a valid signature by one of keys; for a signed look-up also its
// revision and the six strings it names.
struct Verified {
  std::optional<int64_t> revision;
  SlotStrings slot;
};
std::expected<Verified, std::string> verifySigned(std::span<const sign::PublicKey> keys,
                                                  const client::Response& r) {
  const sign::ReceivedAnswer received{.status = r.status,
                                      .body = r.body,
                                      .contentDigest = r.header("Content-Digest"),
                                      .signatureInput = r.header("Signature-Input"),
                                      .signature = r.header("Signature"),
                                      .revision = r.header("Manifest-Revision")};
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto verified = sign::verifyAnswer(keys, received, now);
  if (!verified) return std::unexpected("signature refused: " + verified.error().message);
  Verified out{.revision = verified->revision, .slot = {}};
  auto doc = json::parse(r.body);
  if (!doc) return std::unexpected("the answer is not JSON: " + doc.error().message);
  for (size_t i = 0; i < 6; i++)
    for (auto m : doc->root().members())
      if (m.key == store::kSlotKeys[i] && m.value.kind() == json::Kind::String)
        out.slot[i] = m.value.text();
  return out;
}

// The six strings are those asked for (the product only when it was given: otherwise the
// server's default answers).
std::optional<std::string> slotCheck(const Args& args, const SlotStrings& got) {
  for (size_t i = 0; i < 6; i++) {
    const std::string_view name = store::kSlotKeys[i];
    if (args.has(name) && got[i] != args.get(name))
      return "the answer is for " + std::string(name) + " \"" + got[i] + "\", not the \"" +
             args.get(name) + "\" asked for";
  }
  return std::nullopt;
}

// The server as the state file names it: scheme, authority and base path.
std::string serverName(const Remote& remote) {
  const client::Url& url = remote.client->server();
  return (url.tls ? "https://" : "http://") + url.authority() + url.basePath;
}

}  // namespace

int keysCommand(std::span<char* const> argv) {
  static const std::vector<Flag> flags = [] {
    std::vector<Flag> f = kConnectionFlags;
    f.push_back({.name = "verify-key", .required = true});
    return f;
  }();
  auto args = Args::parse(argv, flags);
  if (!args) return usageError("keys", args.error().message);
  auto remote = connectFlags(*args);
  if (!remote) return usageError("keys", remote.error().message);
  auto keys = sign::loadVerifyKeys(args->get("verify-key"));
  if (!keys) return usageError("keys", "cannot read --verify-key: " + keys.error().message);
  client::Request request;
  request.target = remote->client->server().target("/v1/keys");
  request.headers.push_back({"Accept", "application/json"});
  auto answer = exchange(*remote, request);
  if (!answer) return exitStatus(answer.error());
  if (auto v = verifySigned(*keys, *answer); !v) {
    complain(v.error());
    return kRefused;
  }
  if (auto set = sign::parseJwkSet(answer->body); !set) {
    complain("the answer is not a JWK Set of Ed25519 keys: " + set.error().message);
    return kRefused;
  }
  std::string out = answer->body + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return kDone;
}

int keyIdCommand(std::span<char* const> argv) {
  for (std::string_view a : argv)
    if (a == "--help" || a == "-h") return showUsage("key-id");
  if (argv.size() != 1) return usageError("key-id", "key-id takes one file: PUBLIC.pem");
  const std::string path = argv[0];
  auto key = sign::loadPublicKey(path);
  if (!key) return usageError("key-id", key.error().message);
  std::string out = key->keyId() + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return kDone;
}

int latestCommand(std::span<char* const> argv) {
  static const std::vector<Flag> flags = latestFlags();
  auto args = Args::parse(argv, flags);
  if (!args) return usageError("latest", args.error().message);
  if (args->helpAsked()) return showUsage("latest");
  auto remote = connectFlags(*args);
  if (!remote) return usageError("latest", remote.error().message);

  std::vector<sign::PublicKey> keys;
  if (args->has("verify-key")) {
    auto loaded = sign::loadVerifyKeys(args->get("verify-key"));
    if (!loaded) return usageError("latest", "cannot read --verify-key: " + loaded.error().message);
    keys = std::move(*loaded);
  }
  std::optional<SeenRevisions> seen;
  if (args->has("state")) {
    if (keys.empty()) return usageError("latest", "--state needs --verify-key");
    auto loaded = SeenRevisions::load(args->get("state"));
    if (!loaded) return usageError("latest", "cannot read --state: " + loaded.error().message);
    seen = std::move(*loaded);
  }
  // The service's rule for a client's id: 1 to 128 bytes of printable ASCII.
  if (args->has("client")) {
    const std::string id = args->get("client");
    if (id.empty() || id.size() > 128 ||
        !std::ranges::all_of(id, [](char c) { return c >= 0x20 && c <= 0x7e; }))
      return usageError("latest", "--client wants 1 to 128 printable ASCII characters");
  }
  std::vector<Check> checks;
  if (args->has("check")) {
    auto digest = hashFile(args->get("check"));
    if (!digest) return usageError("latest", "cannot read --check file " + digest.error().message);
    checks.push_back(fileCheck(args->get("check"), std::move(*digest)));
  }

  std::string target = "/v1/latest?";
  for (std::string_view name : store::kSlotKeys) {
    if (!args->has(name)) continue;
    if (target.back() != '?') target += '&';
    target += std::string(name) + "=" + client::encodeQueryValue(args->get(name));
  }
  if (args->has("client")) target += "&client=" + client::encodeQueryValue(args->get("client"));
  if (args->has("interactive")) target += "&interactive=1";
  client::Request request;
  request.target = remote->client->server().target(target);
  request.headers.push_back({"Accept", "application/json"});
  auto answer = exchange(*remote, request);
  if (!answer) return exitStatus(answer.error());
  // An answer whose signature fails, or that is older than one seen, is not printed:
  // nothing downstream may take it.
  if (!keys.empty()) {
    auto verified = verifySigned(keys, *answer);
    std::optional<std::string> fault =
        verified ? slotCheck(*args, verified->slot) : std::optional(verified.error());
    if (!fault && seen) {
      const std::string server = serverName(*remote);
      const int64_t highest = seen->highest(server, verified->slot);
      if (!verified->revision) {
        fault =
            "the answer carries no signed Manifest-Revision, so --state cannot tell it "
            "from an older one";
      } else if (*verified->revision < highest) {
        fault = "the answer is older than one already seen: revision " +
                std::to_string(*verified->revision) + " < " + std::to_string(highest);
      } else {
        seen->remember(server, verified->slot, *verified->revision);
        if (auto saved = seen->save(); !saved)
          fault = "cannot write --state: " + saved.error().message;
      }
    }
    if (fault) {
      complain(*fault);
      return kRefused;
    }
  }
  std::string out = answer->body + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  int status = kDone;
  for (const Check& check : checks) {
    if (auto fault = check(*answer)) {
      complain(*fault);
      status = kRefused;
    }
  }
  return status;
}

}  // namespace cli
