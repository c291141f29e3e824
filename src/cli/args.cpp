/*
 * Turns a command's arguments into a map from flag name to the values given, checked against the
 * command's table of flags. parse fills the map in one pass, remembering the first fault, and
 * looks for absent required flags only afterwards; the accessors then read that map.
 */
#include "cli/args.h"

#include <algorithm>
#include <optional>

namespace cli {

// After a fault the arguments are still walked, flag by flag, to find a request for help.
error::Result<Args> Args::parse(std::span<char* const> args, std::span<const Flag> flags) {
  Args out;
  std::optional<error::Error> fault;
  auto refuse = [&fault](std::string message) {
    if (!fault) fault = error::Error{std::move(message), error::Kind::Invalid};
  };
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      Args help;
      help.help_ = true;
      return help;
    }
    // A bare "--" is refused like any stray word; it does not end the flags.
    if (!arg.starts_with("--") || arg.size() == 2) {
      refuse("unexpected argument: " + std::string(arg));
      continue;
    }
    std::string_view name = arg.substr(2);
    std::optional<std::string_view> inlineValue;
    // Only the first '=' separates, so "--meta=a=b" gives the name "meta" and the value "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto flag = std::ranges::find(flags, name, &Flag::name);
    if (flag == flags.end()) {
      refuse("unknown flag: --" + std::string(name));
      continue;
    }
    std::string value;
    if (flag->takesValue) {
      if (inlineValue) {
        value = *inlineValue;
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, and ++i keeps the loop from reading
        // it as a flag.
        value = args[++i];
      } else {
        refuse("missing value for --" + std::string(name));
        continue;
      }
    } else if (inlineValue) {
      refuse("--" + std::string(name) + " takes no value");
      continue;
    }
    auto& slot = out.values_[std::string(name)];
    // A flag without a value still stores an empty string, so a filled slot means the flag was
    // seen before.
    if (!slot.empty() && !flag->repeated) refuse("--" + std::string(name) + " given twice");
    slot.push_back(std::move(value));
  }
  if (fault) return std::unexpected(std::move(*fault));
  for (const Flag& f : flags)
    if (f.required && !out.has(f.name))
      return error::fail(error::Kind::Invalid, "missing --" + std::string(f.name));
  return out;
}

std::string Args::get(std::string_view name) const {
  auto it = values_.find(name);
  // front() has a value to give, because parse appends to an entry as soon as it creates it.
  return it == values_.end() ? "" : it->second.front();
}

std::vector<std::string> Args::all(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

error::Result<std::pair<std::string, std::string>> splitPair(std::string_view text,
                                                             std::string_view flag,
                                                             std::string_view form) {
  size_t eq = text.find('=');
  // "=b" and "a=" are both refused; "a=b=c" splits into "a" and "b=c".
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == text.size())
    return error::fail(error::Kind::Invalid, "--" + std::string(flag) + " wants " +
                                                 std::string(form) + ", got: " + std::string(text));
  return std::pair{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

}  // namespace cli
