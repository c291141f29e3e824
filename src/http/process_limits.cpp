/*
 * Asks the kernel for descriptors and CPUs and sets signal handling and thread affinity; the
 * functions share no state.
 */
#include "http/process_limits.h"

#include <pthread.h>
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
    // On refusal the old soft limit still holds, so that is what gets returned.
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
  // Reached when the mask cannot be read; hardware_concurrency may itself give 0.
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

namespace detail {

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

bool pinToCpu(const cpu_set_t& mask, size_t index, pthread_t thread) {
  const int count = CPU_COUNT(&mask);
  if (count <= 0) return false;
  size_t wanted = index % static_cast<size_t>(count);
  for (size_t cpu = 0; cpu < static_cast<size_t>(CPU_SETSIZE); ++cpu) {
    // wanted counts down only on CPUs in the mask: for CPUs 2, 5, 7 and index 4 it starts at 1, so
    // 2 is passed over and 5 taken.
    if (!CPU_ISSET(cpu, &mask) || wanted-- > 0) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return pthread_setaffinity_np(thread, sizeof one, &one) == 0;
  }
  return false;
}

}  // namespace detail
}  // namespace http
