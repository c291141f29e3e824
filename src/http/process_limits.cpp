#include "http/process_limits.h"

#include <sched.h>
#include <sys/resource.h>

#include <csignal>
#include <thread>

#include "http/server.h"

namespace http {

// Idle keep-alive connections each hold a descriptor; let the process use all it may.
unsigned long raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = soft;
  }
  return static_cast<unsigned long>(limit.rlim_cur);
}

unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

namespace detail {

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace detail
}  // namespace http
