// The access log: one JSON line per answered request, formatted on the serving thread
// straight into that thread's own buffer, and written by a thread of its own, which drains
// the buffers in turn, so that a slow or blocked output never delays an answer and serving
// threads never wait on each other. Buffers keep their capacity (at most twice kQueueLimit
// per thread): no line allocates. The lines of one thread stay in order; those of different
// threads may be apart by one drain. A thread's lines are dropped (and counted on standard
// error) while more than kQueueLimit bytes of its own wait.
//
// A line: {"time":"2026-01-02T03:04:05.678Z","remote":"127.0.0.1:40000","method":"GET",
// "path":"/v1/latest","query":"product=P","status":200,"bytes":812,"duration_us":54,
// "user_agent":"curl/8.0"}: time in UTC with milliseconds, when the answer was made; path
// and query as sent (still percent-encoded); bytes of the body sent. A write request under
// scoped tokens ends with "actor", who asked for it. Neither headers other
// than User-Agent nor bodies are ever written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "locking/mutex.h"

namespace ops {

class AccessLog {
 public:
  static constexpr size_t kQueueLimit = 4 << 20;  // per serving thread

  // Writes to the descriptor fd (standard output by default), which stays open.
  explicit AccessLog(int fd = 1);
  // Writes what is queued, then stops the writer.
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  void record(const http::Exchange& e) EXCLUDES(mu_);

  // Appends e's line, with its line feed, as of time t.
  static void format(std::string& out, const http::Exchange& e,
                     std::chrono::system_clock::time_point t);

 private:
  // One serving thread's lines, waiting for the writer; on a cache line of its own, so
  // that serving threads never write to the same line.
  struct alignas(64) Buffer {
    locking::Mutex mu;
    std::string lines GUARDED_BY(mu);
    uint64_t dropped GUARDED_BY(mu) = 0;
  };

  // The calling thread's buffer, made on its first line.
  Buffer& buffer() EXCLUDES(mu_);
  void run() EXCLUDES(mu_);

  const int fd_;
  const uint64_t id_;  // tells this log from an earlier one at the same address
  locking::Mutex mu_;
  locking::CondVar wake_;
  std::vector<std::unique_ptr<Buffer>> buffers_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::atomic<bool> wakeAsked_{false};

  std::thread writer_;
};

}  // namespace ops
