// What the kernel tells of this process through /proc/self.
#pragma once

#include <cstdint>

namespace ops {

// Each value 0 when its file cannot be read.
struct ProcStats {
  double cpuSeconds = 0;       // user and system time
  uint64_t residentBytes = 0;  // resident set size
  uint64_t openFds = 0;        // open file descriptors
};

ProcStats readProcStats();

}  // namespace ops
