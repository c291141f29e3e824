// `manifest-agent history`: the recorded changes as a table. `manifest-agent rollback`: a
// slot's release back to that of an earlier entry, or to the one before the current one.
#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "cli/changes.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/remote.h"
#include "json/reader.h"
#include "store/records_json.h"

namespace cli {

namespace {

// Scans the members in order and gives the first with this key; a member that is present but null
// is still found, so callers check the kind themselves.
std::optional<json::Value> find(json::Value object, std::string_view key) {
  for (auto m : object.members())
    if (m.key == key) return m.value;
  return std::nullopt;
}

std::string textOf(json::Value object, std::string_view key) {
  auto v = find(object, key);
  return v ? printable(v->text()) : "";
}

// The version of a before or after value: a release, or an answer holding one; "-" for
// none (null, absent, or a product's or the settings' record).
std::string versionOf(json::Value entry, std::string_view key) {
  auto v = find(entry, key);
  if (!v || v->kind() != json::Kind::Object) return "-";
  // When the value wraps a release object, v moves to that inner object and the version is read
  // from there. A null release leaves v on the outer value.
  if (auto release = find(*v, store::kReleaseKey); release && release->kind() == json::Kind::Object)
    v = release;
  auto version = find(*v, "version");
  return version && version->kind() == json::Kind::String ? printable(version->text()) : "-";
}

// A whole number of at most 18 digits, at least lo.
bool wholeNumber(const std::string& text, int64_t lo) {
  // The length limit keeps std::stoll from throwing: 18 digits fit in an int64_t, whose largest
  // value has 19. The empty test is needed because all_of is true for an empty string.
  if (text.empty() || text.size() > 18 ||
      !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return std::stoll(text) >= lo;
}

}  // namespace

// Builds all rows first, since a column's width is known only once every entry has been seen, then
// writes them out padded. The header is an ordinary first row, so it takes part in the widths.
error::Result<HistoryTable> historyTable(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc)
    return error::fail(error::Kind::Invalid, "the answer is not JSON: " + doc.error().message);
  auto entries = find(doc->root(), "entries");
  if (!entries || entries->kind() != json::Kind::Array)
    return error::fail(error::Kind::Invalid, "the answer holds no \"entries\" list");
  using Row = std::array<std::string, 6>;
  std::vector<Row> rows{{"SEQ", "TIME", "ACTOR", "ACTION", "SLOT", "VERSION"}};
  for (json::Value e : entries->elements()) {
    std::string slot;
    // Joins the slot members that are present with '/', in kSlotKeys order; absent ones leave no
    // gap, and an entry with none shows "-".
    for (std::string_view key : store::kSlotKeys)
      if (find(e, key)) {
        if (!slot.empty()) slot += '/';
        slot += textOf(e, key);
      }
    std::string change = versionOf(e, "before");
    change.append(" -> ").append(versionOf(e, "after"));
    // Only an explicit false is marked; an entry without "applied" reads like one that was
    // applied.
    if (auto applied = find(e, "applied"); applied && applied->kind() == json::Kind::False)
      change += " (not applied)";
    rows.push_back({textOf(e, "seq"), textOf(e, "at"), textOf(e, "actor"), textOf(e, "action"),
                    slot.empty() ? "-" : slot, change});
  }
  std::array<size_t, 6> width{};
  for (const Row& row : rows)
    for (size_t i = 0; i < row.size(); i++) width[i] = std::max(width[i], row[i].size());
  HistoryTable table;
  for (const Row& row : rows) {
    // Pads all but the last column to its width plus two blanks: with a widest SEQ of 5
    // characters, "SEQ" gets 5 - 3 + 2 = 4. The last column is left unpadded, so lines do not end
    // in filler.
    for (size_t i = 0; i + 1 < row.size(); i++)
      table.text += row[i] + std::string(width[i] - row[i].size() + 2, ' ');
    table.text += row.back() + "\n";
  }
  // nextBefore stays empty when there is no numeric next_before, and historyCommand takes empty to
  // mean there is nothing older to point to.
  if (auto next = find(doc->root(), "next_before"); next && next->kind() == json::Kind::Number)
    table.nextBefore = next->text();
  return table;
}

int historyCommand(std::span<char* const> argv) {
  // Built on the first call, not at program start: the shared flag vectors are initialised in
  // another source file, and the order of start-up initialisation across files is not defined.
  static const std::vector<Flag> flags = [] {
    std::vector<Flag> f = kConnectionFlags;
    f.insert(f.end(), kBearerFlags.begin(), kBearerFlags.end());
    addSlotFlags(f, {});
    f.push_back({.name = "action"});
    f.push_back({.name = "limit"});
    f.push_back({.name = "before"});
    return f;
  }();
  auto args = Args::parse(argv, flags);
  if (!args) return usageError("history", args.error().message);
  if (args->helpAsked()) return showUsage("history");
  // wholeNumber must come first, because std::stoll would throw on text that is not a number.
  if (args->has("limit") &&
      (!wholeNumber(args->get("limit"), 1) || std::stoll(args->get("limit")) > 1000))
    return usageError("history", "--limit wants a whole number from 1 to 1000");
  if (args->has("before") && !wholeNumber(args->get("before"), 0))
    return usageError("history", "--before wants a seq (a whole number)");
  auto remote = connectFlags(*args);
  if (!remote) return usageError("history", remote.error().message);
  auto token = bearerToken(*args, *remote);
  if (!token) return usageError("history", token.error().message);

  // Each filter is appended as "&name=value" and the first '&' then becomes '?':
  // "&action=x&limit=5" turns into "?action=x&limit=5". With no filters the query stays empty.
  std::string query;
  for (std::string_view name : store::kSlotKeys)
    if (args->has(name))
      query += "&" + std::string(name) + "=" + client::encodeQueryValue(args->get(name));
  for (std::string_view name : {"action", "limit", "before"})
    if (args->has(name))
      query += "&" + std::string(name) + "=" + client::encodeQueryValue(args->get(name));
  if (!query.empty()) query[0] = '?';
  client::Request request;
  request.target = remote->client->server().target("/v1/history" + query);
  request.headers.push_back({"Accept", "application/json"});
  authorize(request, *token);
  auto answer = exchange(*remote, request);
  if (!answer) return exitStatus(answer.error());
  auto table = historyTable(answer->body);
  if (!table) {
    complain(table.error().message);
    return kRefused;
  }
  // The table goes to standard output and the paging hint to standard error, so piped output holds
  // the table alone.
  std::fwrite(table->text.data(), 1, table->text.size(), stdout);
  if (!table->nextBefore.empty()) complain("older entries: --before " + table->nextBefore);
  return kDone;
}

int rollbackCommand(std::span<char* const> argv) {
  static const std::vector<Flag> flags = [] {
    std::vector<Flag> f = slotChangeFlags();
    f.push_back({.name = "to"});
    f.push_back({.name = "previous", .takesValue = false});
    return f;
  }();
  auto args = Args::parse(argv, flags);
  if (!args) return usageError("rollback", args.error().message);
  if (args->helpAsked()) return showUsage("rollback");
  // The two sides are equal when both flags are given or neither is, so this one test rejects both
  // cases.
  if (args->has("to") == args->has("previous"))
    return usageError("rollback", "rollback wants one of --to SEQ and --previous");
  if (args->has("to") && !wholeNumber(args->get("to"), 1))
    return usageError("rollback", "--to wants a seq (a whole number)");
  // A single JSON member without braces, for postSlotChange to place in its body. Going through a
  // number drops leading zeros, which JSON does not allow: "007" becomes "to":7.
  const std::string target = args->has("to")
                                 ? "\"to\":" + std::to_string(std::stoll(args->get("to")))
                                 : "\"previous\":true";
  return postSlotChange("rollback", *args, "/v1/rollback", target);
}

}  // namespace cli
