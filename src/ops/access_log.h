// The access log: one JSON line per answered request, formatted on the serving thread,
// queued, and written by a thread of its own, so that a slow or blocked output never delays
// an answer. Lines are dropped (and counted on standard error) while more than kQueueLimit
// bytes wait.
//
// A line: {"time":"2026-01-02T03:04:05.678Z","remote":"127.0.0.1:40000","method":"GET",
// "path":"/v1/latest","query":"product=P","status":200,"bytes":812,"duration_us":54,
// "user_agent":"curl/8.0"}: time in UTC with milliseconds, when the answer was made; path
// and query as sent (still percent-encoded); bytes of the body sent. A write request under
// scoped tokens ends with "actor", who asked for it. Neither headers other
// than User-Agent nor bodies are ever written.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "http/server.h"
#include "locking/mutex.h"

namespace ops {

class AccessLog {
 public:
  static constexpr size_t kQueueLimit = 8 << 20;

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
  void run() EXCLUDES(mu_);

  const int fd_;
  locking::Mutex mu_;
  locking::CondVar wake_;
  std::string queued_ GUARDED_BY(mu_);
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;

  std::thread writer_;
};

}  // namespace ops
