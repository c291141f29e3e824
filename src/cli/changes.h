// What the rollout, history and rollback commands build and print, apart from sending it:
// percentages and steps as the service takes them, the bodies, the history table.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "error/error.h"

namespace cli {

// A percentage of the fleet: 0 to 100 with at most two decimals ("12.5", "0.01", "100").
// Gives it as a JSON number without trailing zeros in the fraction; the error names flag.
[[nodiscard]] error::Result<std::string> percentNumber(std::string_view text,
                                                       std::string_view flag);

// The JSON array of the --step values (RFC3339=PERCENT): times increasing, percentages not
// decreasing.
[[nodiscard]] error::Result<std::string> stepsArray(const std::vector<std::string>& steps);

// The publish body's "rollout" object for --rollout PERCENT or --step ...; "" when neither
// is given, an error when both are.
[[nodiscard]] error::Result<std::string> publishRollout(const Args& args);

// Appends the slot flags to flags, named as the slot's members; the ones in `required` must
// be given.
void addSlotFlags(std::vector<Flag>& flags, std::initializer_list<std::string_view> required);

// The slot strings given, as the members of a JSON object, each followed by a comma:
// "\"arch\":\"amd64\",...". The service fills in what is left out.
std::string slotMembers(const Args& args);

// The flags of a command changing one slot: connection, token, the slot (arch, bit and os
// required).
std::vector<Flag> slotChangeFlags();

// Posts {slot members given, action} to path with the token of args, and prints the answer;
// gives the exit status. The command is named in usage errors.
int postSlotChange(std::string_view command, const Args& args, std::string_view path,
                   std::string_view action);

// A history answer ({"entries":[...],"next_before":SEQ|null}) for the terminal: a heading and
// one line per entry (seq, time, actor, action, slot, version before -> after) in aligned
// columns, control characters of the server's texts shown as '?'; and next_before ("" when
// null).
struct HistoryTable {
  std::string text;
  std::string nextBefore;
};
[[nodiscard]] error::Result<HistoryTable> historyTable(std::string_view body);

// A server's text on one line: control characters become '?'.
std::string printable(std::string_view text);

// The JSON string of text.
std::string quoted(std::string_view text);

}  // namespace cli
