// `manifest-agent rollout`: sets, halts, resumes, promotes, cancels or shows the rollout of a
// slot. Also the rollout member of `publish --rollout / --step`.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "cli/changes.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/remote.h"
#include "json/instant.h"
#include "json/reader.h"
#include "json/writer.h"
#include "store/records_json.h"

namespace cli {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The flags naming what rollout does; exactly one is given.
constexpr std::string_view kActions[] = {"percent", "step",   "halt", "resume",
                                         "promote", "cancel", "show"};

// A missing key gives an empty view, the same as a member whose text is empty; callers that must
// tell the two apart use memberValue.
std::string_view member(json::Value object, std::string_view key) {
  for (auto m : object.members())
    if (m.key == key) return m.value.text();
  return {};
}

// Unlike member, this tells an absent key from a present one and keeps the value itself, so the
// caller can test its kind or walk into it.
std::optional<json::Value> memberValue(json::Value object, std::string_view key) {
  for (auto m : object.members())
    if (m.key == key) return m.value;
  return std::nullopt;
}

// One line of --show: slot, candidate, percentage in force, state, steps.
std::string rolloutLine(json::Value r) {
  std::string line;
  // A slash goes in once the line has text, so an empty first part leaves no leading slash, while
  // a later empty part still shows as a gap between two slashes.
  for (std::string_view key : store::kSlotKeys) {
    if (!line.empty()) line += '/';
    // The text comes from the server and ends up on the user's terminal, so each field passes
    // through printable first.
    line += printable(member(r, key));
  }
  std::string_view version;
  if (auto candidate = memberValue(r, "candidate")) version = member(*candidate, "version");
  line += "  candidate " + printable(version) + "  " + printable(member(r, "percent")) + "%";
  auto halted = memberValue(r, "halted");
  // Nothing but a JSON true counts as halted; false, another kind or a missing member prints as
  // active.
  if (halted && halted->kind() == json::Kind::True)
    line += "  halted: " + printable(member(r, "reason"));
  else
    line += "  active";
  if (auto steps = memberValue(r, "steps"); steps && steps->size() > 0) {
    line += "  steps";
    for (json::Value s : steps->elements())
      line.append(" ")
          .append(printable(member(s, "at")))
          .append("=")
          .append(printable(member(s, "percent")));
  }
  return line + "  id " + printable(member(r, "id")) + "\n";
}

// Sends no token, unlike the changes made through postSlotChange. The server is asked for at most
// one product's rollouts, and the other slot flags are applied here to the list it returns.
int showRollouts(const Args& args, Remote& remote) {
  std::string target = "/v1/rollouts";
  if (args.has("product")) target += "?product=" + client::encodeQueryValue(args.get("product"));
  client::Request request;
  request.target = remote.client->server().target(target);
  request.headers.push_back({"Accept", "application/json"});
  auto answer = exchange(remote, request);
  if (!answer) return exitStatus(answer.error());
  auto doc = json::parse(answer->body);
  if (!doc) {
    complain("the answer is not JSON: " + doc.error().message);
    return kRefused;
  }
  std::string out;
  // An answer without this member leaves out empty and so ends in the same refusal as a list in
  // which nothing matched.
  if (auto list = memberValue(doc->root(), "rollouts"))
    for (json::Value r : list->elements()) {
      bool matches = true;
      // A slot flag that was not given matches any rollout; one that was given must equal the
      // record's text exactly.
      for (std::string_view key : store::kSlotKeys)
        if (args.has(key) && member(r, key) != args.get(key)) matches = false;
      if (matches) out += rolloutLine(r);
    }
  // Finding nothing is a failing exit status, so a script can tell it from a printed rollout
  // without reading the output.
  if (out.empty()) {
    complain("no rollout for the slot asked for");
    return kRefused;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return kDone;
}

}  // namespace

// Gives a complete JSON string literal, quotes and escapes included. The request bodies here are
// joined from text, so user input has to pass through this before it goes into one.
std::string quoted(std::string_view text) {
  std::string out;
  json::Writer(out, false).string(text);
  return out;
}

std::string printable(std::string_view text) {
  std::string out(text);
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, compare
  // below 0x20 and be turned into a question mark.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// Checks a percentage and returns its shortest form, which callers put into JSON unquoted, so it
// must also be a valid JSON number. "12.50" becomes "12.5" and "5.00" becomes "5"; "07", ".5",
// "5." and "1.234" are refused.
error::Result<std::string> percentNumber(std::string_view text, std::string_view flag) {
  const auto refuse = [&] {
    return error::fail(error::Kind::Invalid, "--" + std::string(flag) +
                                                 " wants a percentage from 0 to 100 with at "
                                                 "most two decimals, got: " +
                                                 std::string(text));
  };
  // Without a dot, find gives npos and substr takes the whole text.
  const size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  // At most three digits also keeps std::stoi below from overflowing. A leading zero is refused
  // because JSON does not allow one, though "0" alone passes.
  if (whole.empty() || whole.size() > 3 || (whole.size() > 1 && whole[0] == '0') ||
      !std::ranges::all_of(whole, isDigit))
    return refuse();
  if (dot != std::string_view::npos &&
      (fraction.empty() || fraction.size() > 2 || !std::ranges::all_of(fraction, isDigit)))
    return refuse();
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  // Counted in whole hundredths so the range check is exact. A single digit left after trimming
  // means tenths: "12.5" gives 1200 + 50 = 1250, while "12.05" gives 1200 + 5 = 1205.
  const int hundredths =
      std::stoi(std::string(whole)) * 100 +
      (fraction.empty() ? 0 : std::stoi(std::string(fraction)) * (fraction.size() == 1 ? 10 : 1));
  // "100" gives 10000 and passes; "100.01" gives 10001 and is refused.
  if (hundredths > 100 * 100) return refuse();
  std::string number(whole);
  if (!fraction.empty()) number.append(".").append(fraction);
  return number;
}

// Turns the --step values into a JSON array, keeping the order given: steps are not sorted, and
// the first one out of order or malformed ends the work with an error.
error::Result<std::string> stepsArray(const std::vector<std::string>& steps) {
  std::string out = "[";
  // Empty until the first step has been accepted, so that step has nothing to be compared with.
  std::optional<json::Instant> lastAt;
  double lastPercent = 0;
  for (const std::string& step : steps) {
    auto pair = splitPair(step, "step", "RFC3339=PERCENT");
    if (!pair) return std::unexpected(pair.error());
    auto at = json::parseRFC3339(pair->first);
    if (!at) return error::fail(error::Kind::Invalid, "--step " + step + ": " + at.error().message);
    auto percent = percentNumber(pair->second, "step");
    if (!percent) return std::unexpected(percent.error());
    // percentNumber has already vetted this text, so the conversion has no bad input to throw on.
    const double value = std::stod(*percent);
    // Seconds decide first and nanos break a tie; two steps at the same instant are refused too.
    if (lastAt && (at->seconds < lastAt->seconds ||
                   (at->seconds == lastAt->seconds && at->nanos <= lastAt->nanos)))
      return error::fail(error::Kind::Invalid, "--step times must increase: " + step);
    // Equal neighbours are allowed: 10, 10, 50 passes, while 10, 5 fails at the second step.
    if (lastAt && value < lastPercent)
      return error::fail(error::Kind::Invalid, "--step percentages must not decrease: " + step);
    lastAt = *at;
    lastPercent = value;
    // The array starts as a lone bracket, so a length above one means an element is already in it.
    if (out.size() > 1) out += ',';
    // The time goes out as the user typed it, since parsing served the checks alone; the
    // percentage goes out in its normalised form.
    out += "{\"at\":" + quoted(pair->first) + ",\"percent\":" + *percent + "}";
  }
  return out + "]";
}

// Returns a whole JSON object, or an empty string when neither flag is given, which the caller has
// to treat as no rollout rather than as JSON.
error::Result<std::string> publishRollout(const Args& args) {
  if (args.has("rollout") && args.has("step"))
    return error::fail(error::Kind::Invalid, "--rollout and --step exclude each other");
  if (args.has("rollout")) {
    auto percent = percentNumber(args.get("rollout"), "rollout");
    if (!percent) return std::unexpected(percent.error());
    return "{\"percent\":" + *percent + "}";
  }
  if (args.has("step")) {
    auto steps = stepsArray(args.all("step"));
    if (!steps) return std::unexpected(steps.error());
    return "{\"steps\":" + *steps + "}";
  }
  return std::string();
}

// Adds a flag for each slot key, in kSlotKeys order; the names in required become mandatory and
// the rest stay optional.
void addSlotFlags(std::vector<Flag>& flags, std::initializer_list<std::string_view> required) {
  for (std::string_view name : store::kSlotKeys)
    flags.push_back(
        {.name = name, .required = std::ranges::find(required, name) != required.end()});
}

// Each member ends in a comma, so the result is valid JSON only when the caller puts another
// member after it, as postSlotChange does with its action.
std::string slotMembers(const Args& args) {
  std::string out;
  for (std::string_view name : store::kSlotKeys)
    if (args.has(name)) out += quoted(name) + ":" + quoted(args.get(name)) + ",";
  return out;
}

std::vector<Flag> slotChangeFlags() {
  std::vector<Flag> f = kConnectionFlags;
  f.insert(f.end(), kBearerFlags.begin(), kBearerFlags.end());
  addSlotFlags(f, {"arch", "bit", "os"});
  return f;
}

// The action is one or more finished JSON members without braces. It must not be empty, because
// slotMembers leaves a trailing comma before it.
int postSlotChange(std::string_view command, const Args& args, std::string_view path,
                   std::string_view action) {
  auto remote = connectFlags(args);
  if (!remote) return usageError(command, remote.error().message);
  auto token = bearerToken(args, *remote);
  if (!token) return usageError(command, token.error().message);
  // The idempotency key is made once, as the request is built, so sending this same request again
  // repeats the same key.
  client::Request request{
      .method = "POST",
      .target = remote->client->server().target(path),
      .headers = {{"Content-Type", "application/json"}, {"Idempotency-Key", idempotencyKey()}},
      .body = std::string("{") + slotMembers(args) + std::string(action) + "}"};
  authorize(request, *token);
  auto answer = exchange(*remote, request);
  if (!answer) return exitStatus(answer.error());
  std::string out = answer->body + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return kDone;
}

int rolloutCommand(std::span<char* const> argv) {
  // Built on the first call and kept for the life of the process.
  static const std::vector<Flag> flags = [] {
    std::vector<Flag> f = slotChangeFlags();
    f.push_back({.name = "percent"});
    f.push_back({.name = "step", .repeated = true});
    f.push_back({.name = "halt"});
    for (std::string_view name : {"resume", "promote", "cancel", "show"})
      f.push_back({.name = name, .takesValue = false});
    return f;
  }();
  auto args = Args::parse(argv, flags);
  if (!args) return usageError("rollout", args.error().message);
  if (args->helpAsked()) return showUsage("rollout");
  // Counts flag names, not occurrences, so several --step values still make one action.
  if (std::ranges::count_if(kActions, [&](std::string_view a) { return args->has(a); }) != 1)
    return usageError("rollout",
                      "rollout wants exactly one of --percent, --step, --halt, --resume, "
                      "--promote, --cancel, --show");
  // Showing leaves here, before an action is built or a token is looked for.
  if (args->has("show")) {
    auto remote = connectFlags(*args);
    if (!remote) return usageError("rollout", remote.error().message);
    return showRollouts(*args, *remote);
  }
  std::string action;
  if (args->has("percent")) {
    auto percent = percentNumber(args->get("percent"), "percent");
    if (!percent) return usageError("rollout", percent.error().message);
    action = "\"percent\":" + *percent;
  } else if (args->has("step")) {
    auto steps = stepsArray(args->all("step"));
    if (!steps) return usageError("rollout", steps.error().message);
    action = "\"steps\":" + *steps;
  } else if (args->has("halt")) {
    // An empty reason and one of spaces and tabs alone both give npos and are refused before
    // anything is sent.
    if (args->get("halt").find_first_not_of(" \t") == std::string::npos)
      return usageError("rollout", "--halt wants a reason");
    action = "\"halt\":" + quoted(args->get("halt"));
  } else {
    // The count above ensures that one of these three is present here, so action cannot stay
    // empty.
    for (std::string_view name : {"resume", "promote", "cancel"})
      if (args->has(name)) action = quoted(name) + ":true";
  }
  return postSlotChange("rollout", *args, "/v1/rollout", action);
}

}  // namespace cli
