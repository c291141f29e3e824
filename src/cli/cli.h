// The command line of the binary besides serving: `publish`, `latest`, `key-id` and `help`.
#pragma once

#include <string_view>

namespace cli {

// Exit statuses of the commands.
enum Exit : int {
  kDone = 0,         // the command did what it was asked
  kRefused = 1,      // the server refused (4xx), or a check of its answer failed
  kUsage = 2,        // unknown flag, missing value, bad value, unreadable file
  kUnreachable = 3,  // no connection, an untrusted certificate, or 5xx after every retry
};

// Runs the command named by argv[1] and gives the process's exit status; an unknown command
// is a usage error. The binary is the server only when it is given no argument.
int run(int argc, char** argv);

}  // namespace cli
