#include "store/background.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace store {

void yieldToServing() {
  sched_param param{};
  param.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
  // On Linux the niceness is per thread: PRIO_PROCESS with a thread id reads and sets that
  // thread's. (-1 is a valid niceness: errno tells a failure.)
  const auto self = static_cast<id_t>(gettid());
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, self);
  if (nice == -1 && errno != 0) return;
  setpriority(PRIO_PROCESS, self, std::min(nice + 10, 19));
}

}  // namespace store
