// A mutex, its scoped lock and a condition variable that clang's thread-safety analysis can
// follow (libstdc++'s std::mutex carries no attributes). Under g++ they are std::mutex and
// std::condition_variable with nothing added.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "locking/thread_annotations.h"

namespace locking {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds mu from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Each wait releases mu, sleeps until notified (or spuriously woken, or the deadline), and
// takes mu again before it returns; callers test their condition in a loop.
class CondVar {
 public:
  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False once the deadline has passed.
  template <class Clock, class Duration>
  bool waitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    const bool early = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return early;
  }
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace locking
