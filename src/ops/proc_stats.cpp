#include "ops/proc_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "io/whole_file.h"

namespace ops {

ProcStats readProcStats() {
  ProcStats out;
  // /proc/self/stat: the fields after the command name's closing parenthesis start at the
  // third; utime and stime are the 14th and 15th, in clock ticks.
  {
    const std::string stat = io::readWholeFile("/proc/self/stat").value_or("");
    size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(stat.substr(close + 2));
      std::string field;
      unsigned long long utime = 0, stime = 0;
      for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
      }
      out.cpuSeconds =
          static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  {
    std::istringstream in(io::readWholeFile("/proc/self/statm").value_or(""));
    unsigned long long size = 0, resident = 0;
    if (in >> size >> resident)
      out.residentBytes = resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++out.openFds;
    closedir(dir);
    if (out.openFds > 0) --out.openFds;  // the directory's own descriptor
  }
  return out;
}

}  // namespace ops
