// Values computed at most once from immutable data and shared by every reader: a
// thread-safe map from a key to a shared value, which keeps at most `capacity` keys.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "locking/mutex.h"
#include "store/records.h"

namespace store {

class Memo {
 public:
  explicit Memo(size_t capacity) : capacity_(capacity) {}
  // A copy starts empty: it belongs to other data.
  Memo(const Memo& other) : capacity_(other.capacity_) {}
  Memo& operator=(const Memo&) = delete;

  // The value under key, made by make() on the first call; later and concurrent callers get
  // that same value (concurrent ones wait for it). Once capacity keys are kept, a new key's
  // value is made each time and not kept.
  template <class T, class F>
  std::shared_ptr<const T> get(std::string_view key, F&& make) const EXCLUDES(mu_) {
    std::shared_ptr<Entry> entry;
    {
      locking::MutexLock lock(mu_);
      auto it = entries_.find(key);
      if (it != entries_.end()) {
        entry = it->second;
      } else if (entries_.size() < capacity_) {
        entry = std::make_shared<Entry>();
        entries_.emplace(std::string(key), entry);
      }
    }
    if (!entry) return make();
    std::call_once(entry->once, [&] { entry->value = make(); });
    return std::static_pointer_cast<const T>(entry->value);
  }

 private:
  struct Entry {
    std::once_flag once;
    std::shared_ptr<const void> value;
  };
  const size_t capacity_;
  mutable locking::Mutex mu_;
  // An entry's value is guarded by its once flag.
  mutable TextMap<std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
};

}  // namespace store
