// Values computed at most once from immutable data and shared by every reader: a
// thread-safe map from a key to a shared value, which keeps at most `capacity` keys, and,
// when it draws on a budget, a new key only while the budget has bytes left.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "locking/mutex.h"

namespace store {

// Bytes that memos drawing on it may keep, shared by all of them. A memo keeps a new key
// while the bytes in use are below the limit (so concurrent makers may pass it by one value
// each) and gives the key's bytes back when it is destroyed.
class MemoBudget {
 public:
  explicit MemoBudget(size_t limit) : limit_(limit) {}
  void setLimit(size_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  bool admits() const {
    return used_.load(std::memory_order_relaxed) < limit_.load(std::memory_order_relaxed);
  }
  void charge(size_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }
  void release(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::atomic<size_t> limit_;
  std::atomic<size_t> used_{0};
};

// The budget of the answers readers make from a branch (look-ups), set at start-up.
MemoBudget& answerBudget();

class Memo {
 public:
  explicit Memo(size_t capacity, MemoBudget* budget = nullptr)
      : capacity_(capacity), budget_(budget) {}
  // A copy starts empty: it belongs to other data.
  Memo(const Memo& other) : capacity_(other.capacity_), budget_(other.budget_) {}
  Memo& operator=(const Memo&) = delete;
  ~Memo();

  // The value under key, made by make() on the first call; later and concurrent callers get
  // that same value (concurrent ones wait for it). Once capacity keys are kept, or the budget
  // is spent, a new key's value is made each time and not kept. A kept key is found without
  // a lock: keys are only ever added to a table of fixed size while the memo lives.
  // T's bytes are sizeof(T), or T::memoryBytes() when it has one.
  template <class T, class F>
  std::shared_ptr<const T> get(std::string_view key, F&& make) const EXCLUDES(mu_) {
    const size_t hash = std::hash<std::string_view>{}(key);
    Entry* entry = find(key, hash);
    if (entry == nullptr) entry = add(key, hash);
    if (entry == nullptr) return make();
    if (!entry->ready.load(std::memory_order_acquire)) {
      std::call_once(entry->once, [&] {
        std::shared_ptr<const T> value = make();
        if (budget_ != nullptr) {
          entry->charged = sizeof(Entry) + entry->key.capacity() + bytesOf(*value);
          budget_->charge(entry->charged);
        }
        entry->value = std::move(value);
        entry->ready.store(true, std::memory_order_release);
      });
    }
    return std::static_pointer_cast<const T>(entry->value);
  }

  // Keys kept.
  size_t size() const { return size_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    Entry(std::string_view k, size_t h) : key(k), hash(h) {}
    std::string key;
    size_t hash;
    std::once_flag once;
    std::atomic<bool> ready{false};  // value is set
    std::shared_ptr<const void> value;
    size_t charged = 0;  // bytes drawn from the budget
  };
  // A value's bytes with its shared pointer's control block and the allocator's headers.
  template <class T>
  static size_t bytesOf(const T& value) {
    constexpr size_t kOverhead = 48;
    if constexpr (requires { value.memoryBytes(); })
      return value.memoryBytes() + kOverhead;
    else
      return sizeof(T) + kOverhead;
  }
  Entry* find(std::string_view key, size_t hash) const;
  // The entry of key, added when there is room for it; nullptr when there is none.
  Entry* add(std::string_view key, size_t hash) const EXCLUDES(mu_);
  // Whether no key can be added now.
  bool full() const {
    return size_.load(std::memory_order_relaxed) >= capacity_ ||
           (budget_ != nullptr && !budget_->admits());
  }

  const size_t capacity_;
  MemoBudget* const budget_;
  mutable locking::Mutex mu_;            // held by whoever adds an entry
  mutable std::atomic<size_t> size_{0};  // changed under mu_
  // Open addressing, at least twice capacity_ slots (a power of two), made on the first add;
  // a slot once set never changes until the memo is destroyed.
  mutable std::atomic<std::atomic<Entry*>*> table_{nullptr};
  mutable size_t mask_ = 0;  // written before table_ is published
};

}  // namespace store
