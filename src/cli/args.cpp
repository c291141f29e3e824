#include "cli/args.h"

#include <algorithm>
#include <optional>

namespace cli {

error::Result<Args> Args::parse(std::span<char* const> args, std::span<const Flag> flags) {
  Args out;
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--") || arg.size() == 2)
      return error::fail(error::Kind::Invalid, "unexpected argument: " + std::string(arg));
    std::string_view name = arg.substr(2);
    std::optional<std::string_view> inlineValue;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto flag = std::ranges::find(flags, name, &Flag::name);
    if (flag == flags.end())
      return error::fail(error::Kind::Invalid, "unknown flag: --" + std::string(name));
    std::string value;
    if (flag->takesValue) {
      if (inlineValue) {
        value = *inlineValue;
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return error::fail(error::Kind::Invalid, "missing value for --" + std::string(name));
      }
    } else if (inlineValue) {
      return error::fail(error::Kind::Invalid, "--" + std::string(name) + " takes no value");
    }
    auto& slot = out.values_[std::string(name)];
    if (!slot.empty() && !flag->repeated)
      return error::fail(error::Kind::Invalid, "--" + std::string(name) + " given twice");
    slot.push_back(std::move(value));
  }
  for (const Flag& f : flags)
    if (f.required && !out.has(f.name))
      return error::fail(error::Kind::Invalid, "missing --" + std::string(f.name));
  return out;
}

std::string Args::get(std::string_view name) const {
  auto it = values_.find(name);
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
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == text.size())
    return error::fail(error::Kind::Invalid, "--" + std::string(flag) + " wants " +
                                                 std::string(form) + ", got: " + std::string(text));
  return std::pair{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

}  // namespace cli
