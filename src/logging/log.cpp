#include "logging/log.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace logging {

void logLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(text);
  line.push_back('\n');
  // One write call per line: stdio locks the stream for it.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace logging
