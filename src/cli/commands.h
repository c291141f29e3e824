// The commands behind cli::run, and their usage texts.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace cli {

// Each takes the arguments after its name and gives the exit status.
int publishCommand(std::span<char* const> args);
int latestCommand(std::span<char* const> args);
int keyIdCommand(std::span<char* const> args);
int keysCommand(std::span<char* const> args);
int tokenCommand(std::span<char* const> args);
int rolloutCommand(std::span<char* const> args);
int historyCommand(std::span<char* const> args);
int rollbackCommand(std::span<char* const> args);

// The usage lines of a command ("" for the whole binary).
std::string_view usage(std::string_view command);

// Reports message and the command's usage on standard error; gives kUsage.
int usageError(std::string_view command, const std::string& message);

// Prints the command's usage on standard output; gives kDone.
int showUsage(std::string_view command);

}  // namespace cli
