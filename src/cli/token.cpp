// `manifest-agent token new ID ...`: a fresh secret on standard output, once, and the token's
// object for the tokens file (its SHA-256, never the secret) on standard error.
#include <openssl/rand.h>

#include <cstdio>

#include "auth/tokens.h"
#include "cli/args.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/remote.h"
#include "codec/base64.h"
#include "json/writer.h"

namespace cli {

namespace {

const std::vector<Flag> kTokenFlags = {
    {.name = "products"}, {.name = "channels"}, {.name = "actions"}, {.name = "expires"}};

// "a,b" as a JSON list of its items.
void writeList(json::Writer& w, std::string_view list) {
  w.beginArray();
  for (;;) {
    const size_t comma = list.find(',');
    w.string(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  w.endArray();
}

}  // namespace

int tokenCommand(std::span<char* const> argv) {
  if (argv.size() < 2 || std::string_view(argv[0]) != "new")
    return usageError("token", "token wants: new ID");
  const std::string id = argv[1];
  auto args = Args::parse(argv.subspan(2), kTokenFlags);
  if (!args) return usageError("token", args.error().message);

  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    complain("no random bytes for a secret");
    return kUnreachable;
  }
  const std::string secret =
      codec::base64urlUnpadded(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  const std::string digest = auth::digestOf(secret).hex();

  std::string object;
  json::Writer w(object, false);
  w.beginObject();
  w.key("id");
  w.string(id);
  w.key("sha256");
  w.string(digest);
  for (std::string_view name : {"products", "channels", "actions"}) {
    if (!args->has(name)) continue;
    w.key(name);
    writeList(w, args->get(name));
  }
  if (args->has("expires")) {
    w.key("expires");
    w.string(args->get("expires"));
  }
  w.endObject();
  // The same checks as the service's when it reads the file.
  if (auto t = auth::parseToken(object); !t) return usageError("token", t.error().message);

  const std::string out = secret + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  object += "\n";
  std::fwrite(object.data(), 1, object.size(), stderr);
  return kDone;
}

}  // namespace cli
