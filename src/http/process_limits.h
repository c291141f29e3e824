// What the server sets for the whole process before it serves.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <cstddef>

namespace http::detail {

// A peer that closes while a body goes out by sendfile would end the process with SIGPIPE
// (socket writes pass MSG_NOSIGNAL; sendfile has no such flag): the write's EPIPE is enough.
void ignoreBrokenPipes();

// Binds thread to the index-th CPU (modulo their number) of the affinity mask mask; false
// when that cannot be done.
bool pinToCpu(const cpu_set_t& mask, size_t index, pthread_t thread = pthread_self());

}  // namespace http::detail
