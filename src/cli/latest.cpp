// `manifest-agent latest`: prints the latest release of a slot, then runs the checks asked
// for on the answer (--verify-key PUBLIC.pem: the answer is signed by that key, in date, and
// names the slot asked for; --check FILE: the file is one of the release's assets).
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>

#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/hash_file.h"
#include "cli/remote.h"
#include "http/ascii.h"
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

// The answer carries a valid signature by key, and its six strings are those asked for
// (the product only when it was given: otherwise the server's default answers).
Check signatureCheck(sign::PublicKey key, const Args& args) {
  std::vector<std::pair<std::string, std::string>> asked;
  for (std::string_view name : store::kSlotKeys)
    if (args.has(name)) asked.emplace_back(name, args.get(name));
  return [key = std::move(key),
          asked = std::move(asked)](const client::Response& r) -> std::optional<std::string> {
    const sign::ReceivedAnswer received{.status = r.status,
                                        .body = r.body,
                                        .contentDigest = r.header("Content-Digest"),
                                        .signatureInput = r.header("Signature-Input"),
                                        .signature = r.header("Signature")};
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto verified = sign::verifyAnswer(key, received, now);
    if (!verified) return "signature refused: " + verified.error().message;
    auto doc = json::parse(r.body);
    if (!doc) return "the answer is not JSON: " + doc.error().message;
    for (const auto& [name, want] : asked) {
      std::optional<std::string_view> got;
      for (auto m : doc->root().members())
        if (m.key == name && m.value.kind() == json::Kind::String) got = m.value.text();
      if (got != std::string_view(want))
        return "the answer is for " + name + " \"" + std::string(got.value_or("")) +
               "\", not the \"" + want + "\" asked for";
    }
    return std::nullopt;
  };
}

}  // namespace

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

  std::vector<Check> checks;
  if (args->has("verify-key")) {
    auto key = sign::loadPublicKey(args->get("verify-key"));
    if (!key) return usageError("latest", "cannot read --verify-key: " + key.error().message);
    checks.push_back(signatureCheck(std::move(*key), *args));
  }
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
  client::Request request;
  request.target = remote->client->server().target(target);
  request.headers.push_back({"Accept", "application/json"});
  auto answer = exchange(*remote, request);
  if (!answer) return exitStatus(answer.error());
  // An answer whose signature fails is not printed: nothing downstream may take it.
  if (args->has("verify-key")) {
    if (auto fault = checks.front()(*answer)) {
      complain(*fault);
      return kRefused;
    }
    checks.erase(checks.begin());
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
