// Flags of the commands: `--name value` or `--name=value`, some required, some repeatable.
#pragma once

#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

namespace cli {

struct Flag {
  std::string_view name;  // without the leading dashes
  bool takesValue = true;
  bool required = false;
  bool repeated = false;
};

class Args {
 public:
  // Reads args (the arguments after the command's name) against flags. The error names the
  // first flag or argument at fault; its kind is Invalid. "--help" or "-h" where a flag may
  // stand (not as the value of one) asks for help, which wins over every fault.
  [[nodiscard]] static error::Result<Args> parse(std::span<char* const> args,
                                                 std::span<const Flag> flags);

  // True when help was asked for; nothing else is read then.
  bool helpAsked() const { return help_; }

  bool has(std::string_view name) const { return values_.contains(name); }
  // The value of a flag given once; "" when absent.
  std::string get(std::string_view name) const;
  // Every value of a repeatable flag, in the order given.
  std::vector<std::string> all(std::string_view name) const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
  bool help_ = false;
};

// Splits "key=value" at the first '='; an error when there is none or either side is empty.
[[nodiscard]] error::Result<std::pair<std::string, std::string>> splitPair(std::string_view text,
                                                                           std::string_view flag,
                                                                           std::string_view form);

}  // namespace cli
