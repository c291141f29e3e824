// Three faults the lock annotations must catch: a write and a read of a guarded member
// without its lock, and a call, with the lock held, of a function that takes it.
#include "locking/mutex.h"

class Counter {
 public:
  void add() EXCLUDES(mu_) {
    locking::MutexLock lock(mu_);
    ++count_;
  }
  void unguardedAdd() { ++count_; }
  int unguardedRead() const { return count_; }
  void addTwice() EXCLUDES(mu_) {
    locking::MutexLock lock(mu_);
    add();
  }

 private:
  mutable locking::Mutex mu_;
  int count_ GUARDED_BY(mu_) = 0;
};

int main() {
  Counter c;
  c.unguardedAdd();
  c.addTwice();
  return c.unguardedRead();
}
