// Serving on io_uring: each serving thread runs a ring of its own, with the connections the
// accept loop hands it. A turn reaps every completion, then submits what they started (reads,
// answers) with the wait for the next ones in one system call.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "http/connection.h"
#include "http/router.h"

namespace http::detail {

class UringLoop;

class UringLoops {
 public:
  // Sets up one ring per thread; when the kernel has no io_uring or refuses it (ENOSYS, EPERM
  // in a container), the text says why ("io_uring_setup: operation not permitted").
  static std::expected<std::unique_ptr<UringLoops>, std::string> open(unsigned threads,
                                                                      const Router& router,
                                                                      ConnectionHub& hub);
  ~UringLoops();
  UringLoops(const UringLoops&) = delete;
  UringLoops& operator=(const UringLoops&) = delete;

  size_t size() const { return loops_.size(); }
  // Serves loop i on the calling thread until stop().
  void run(size_t i);
  // Gives an accepted socket, already counted open in the hub, to the next loop in turn.
  // Called on the accepting thread only.
  void adopt(int fd);
  // Connections waiting for a request close; the others close after their answer.
  void drainAll();
  // Every run() closes its connections and returns.
  void stop();

 private:
  UringLoops() = default;
  std::vector<std::unique_ptr<UringLoop>> loops_;
  size_t next_ = 0;
};

}  // namespace http::detail
