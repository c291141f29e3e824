/*
 * Picks the command named by the first argument, hands it the arguments after that name and
 * returns its exit status. The usage texts live here as well: usage chooses one by command name,
 * showUsage prints it when help is asked for, and usageError prints it after a complaint. A new
 * command needs a branch in run, a branch in usage and its lines in the full text; without its own
 * branch in usage, it gets the full text.
 */
#include "cli/commands.h"

#include <cstdio>

#include "cli/cli.h"
#include "cli/remote.h"

namespace cli {

namespace {

// Each usage text ends with a newline, because usage joins them without adding a separator. The
// words TOKEN and CONNECTION are explained in kCommon, so a text that has them must be shown
// together with it.
constexpr std::string_view kPublishUsage =
    "usage: manifest-agent publish --server URL --product P --branch B --channel C --arch A\n"
    "         --bit N --os O --version V [--build N] [--released-at RFC3339] [--notes-url U]\n"
    "         [--meta KEY=VALUE]... --asset FILE=URL... [--rollout PERCENT |\n"
    "         --step RFC3339=PERCENT...] [TOKEN] [CONNECTION]\n"
    "         --rollout, --step: the release becomes the slot's candidate, reaching that\n"
    "         share of the clients (0 to 100, at most two decimals; before the first step 0)\n";
constexpr std::string_view kLatestUsage =
    "usage: manifest-agent latest --server URL [--product P] --branch B --channel C --arch A\n"
    "         --bit N --os O [--client ID] [--interactive] [--verify-key KEYS] [--state FILE]\n"
    "         [--check FILE] [CONNECTION]\n"
    "         --client: the client's id, which decides whether it gets a rollout's candidate\n"
    "         --interactive: a person's check: the candidate unless its rollout is halted\n"
    "         --verify-key: refuse the answer unless signed by a key of KEYS (a PEM public\n"
    "         key or a JWK Set), not expired, and naming the slot asked for\n"
    "         --state: refuse an answer whose revision is lower than one seen before in FILE\n";
constexpr std::string_view kRolloutUsage =
    "usage: manifest-agent rollout --server URL [--product P] [--branch B] [--channel C]\n"
    "         --arch A --bit N --os O (--percent PERCENT | --step RFC3339=PERCENT... |\n"
    "         --halt REASON | --resume | --promote | --cancel | --show) [TOKEN] [CONNECTION]\n"
    "         --promote: the candidate becomes the slot's release; --cancel: the release\n"
    "         stays; --show: print the slot's rollout\n";
constexpr std::string_view kHistoryUsage =
    "usage: manifest-agent history --server URL [--product P] [--branch B] [--channel C]\n"
    "         [--arch A] [--bit N] [--os O] [--action A] [--limit N (50)] [--before SEQ]\n"
    "         [TOKEN] [CONNECTION]\n"
    "         print the recorded changes, newest first: seq, time, actor, action, slot,\n"
    "         version before -> after\n";
constexpr std::string_view kRollbackUsage =
    "usage: manifest-agent rollback --server URL [--product P] [--branch B] [--channel C]\n"
    "         --arch A --bit N --os O (--to SEQ | --previous) [TOKEN] [CONNECTION]\n"
    "         the slot's release becomes the one after the change SEQ of its history, or\n"
    "         the one before the current one\n";
// Names neither TOKEN nor CONNECTION, so usage gives it without kCommon; the same goes for
// kTokenUsage.
constexpr std::string_view kKeyIdUsage = "usage: manifest-agent key-id PUBLIC.pem\n";
constexpr std::string_view kKeysUsage =
    "usage: manifest-agent keys --server URL --verify-key KEYS [CONNECTION]\n"
    "         print the server's signing keys (a JWK Set) once signed by a key of KEYS\n";
constexpr std::string_view kTokenUsage =
    "usage: manifest-agent token new ID [--products P,..] [--channels C,..]\n"
    "         [--actions publish,catalogue,config,read] [--expires RFC3339]\n"
    "         prints a new secret on standard output and the token's entry for the\n"
    "         tokens file on standard error\n";
// The statuses repeat the values of Exit in cli.h by hand, so a change there has to be made here
// too. In the full text this part comes once, at the end.
constexpr std::string_view kCommon =
    "CONNECTION: [--cacert FILE] [--insecure] [--retries N (3)] [--timeout SECONDS (60)]\n"
    "TOKEN: [--token-file FILE] [--allow-insecure-token]\n"
    "publish, rollout, history and rollback send the bearer token of --token-file FILE or of\n"
    "the environment variable API_TOKEN, if set; over http:// only to a loopback host, unless\n"
    "--allow-insecure-token.\n"
    "exit status: 0 done; 1 refused by the server (4xx) or check failed; 2 usage error;\n"
    "             3 server unreachable, certificate not trusted, or 5xx after every retry\n";

// Written by length, since a string_view need not end in a zero byte, and without a format, so a
// '%' in a text comes out as it is.
void print(FILE* to, std::string_view text) { std::fwrite(text.data(), 1, text.size(), to); }

}  // namespace

std::string_view usage(std::string_view command) {
  // The joined texts are static because the function returns views: a local string would be gone
  // before the caller could print it. Each is built once, the first time control reaches it, and
  // lives until the process ends.
  static const std::string all =
      "usage: manifest-agent             serve (configured by the environment)\n"
      "       manifest-agent publish ...  hash assets and publish a release\n"
      "       manifest-agent latest ...   print the latest release of a slot\n"
      "       manifest-agent key-id ...   print the key id of a signing key's public half\n"
      "       manifest-agent keys ...     print the server's signing keys\n"
      "       manifest-agent rollout ...  change or show the staged rollout of a slot\n"
      "       manifest-agent history ...  print the recorded changes\n"
      "       manifest-agent rollback ... put back an earlier release of a slot\n"
      "       manifest-agent token new ... make a token for the tokens file\n"
      "       manifest-agent help\n\n" +
      std::string(kPublishUsage) + std::string(kLatestUsage) + std::string(kRolloutUsage) +
      std::string(kHistoryUsage) + std::string(kRollbackUsage) + std::string(kKeyIdUsage) +
      std::string(kKeysUsage) + std::string(kTokenUsage) + std::string(kCommon);
  static const std::string publish = std::string(kPublishUsage) + std::string(kCommon);
  static const std::string latest = std::string(kLatestUsage) + std::string(kCommon);
  if (command == "publish") return publish;
  if (command == "latest") return latest;
  // The constant can be returned as it is, since its characters are a string literal and last as
  // long as the program.
  if (command == "key-id") return kKeyIdUsage;
  static const std::string keys = std::string(kKeysUsage) + std::string(kCommon);
  if (command == "keys") return keys;
  if (command == "token") return kTokenUsage;
  static const std::string rollout = std::string(kRolloutUsage) + std::string(kCommon);
  static const std::string history = std::string(kHistoryUsage) + std::string(kCommon);
  static const std::string rollback = std::string(kRollbackUsage) + std::string(kCommon);
  if (command == "rollout") return rollout;
  if (command == "history") return history;
  if (command == "rollback") return rollback;
  // An empty or unknown name ends here, so "help nosuch" prints the full text and still counts as
  // done.
  return all;
}

// The message comes before the usage, both ahead of the return, so a command can end with "return
// usageError(...)" and pass the status straight on.
int usageError(std::string_view command, const std::string& message) {
  complain(message);
  print(stderr, usage(command));
  return kUsage;
}

// Help that was asked for is a result, not a fault, hence standard output and kDone, where
// usageError uses standard error and kUsage.
int showUsage(std::string_view command) {
  print(stdout, usage(command));
  return kDone;
}

int run(int argc, char** argv) {
  // argv[1] exists only when argc is above 1; without it the full usage is shown.
  std::string_view command = argc > 1 ? argv[1] : "help";
  // Skips the program's name and the command's name. With argc 4 the span starts at argv + 2 and
  // holds two arguments; with argc 1, min keeps the start at argv + 1, equal to the end, so the
  // span is empty instead of starting past its end.
  std::span<char* const> rest(argv + std::min(argc, 2), argv + argc);
  // Help takes the command to explain from the next argument and ignores what follows it. A
  // "--help" after a command's name does not come here: it stays in rest for that command to read.
  if (command == "help" || command == "--help" || command == "-h")
    return showUsage(rest.empty() ? "" : std::string_view(rest.front()));
  if (command == "publish") return publishCommand(rest);
  if (command == "latest") return latestCommand(rest);
  if (command == "key-id") return keyIdCommand(rest);
  if (command == "keys") return keysCommand(rest);
  if (command == "token") return tokenCommand(rest);
  if (command == "rollout") return rolloutCommand(rest);
  if (command == "history") return historyCommand(rest);
  if (command == "rollback") return rollbackCommand(rest);
  // The empty name asks for the full text, as there is no usage for a command that is not known;
  // the status is kUsage.
  return usageError("", "unknown command: " + std::string(command));
}

}  // namespace cli
