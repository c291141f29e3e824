/*
 * Implements an insert-only hash table with linear probing. Readers probe it without a lock, while
 * adders take turns under mu_. The table and each finished entry are published by release stores
 * that pair with the acquire loads in find, so a reader that sees a pointer also sees what it
 * points to.
 */
#include "store/memo.h"

#include <bit>

namespace store {

MemoBudget& answerBudget() {
  static MemoBudget budget(SIZE_MAX);
  return budget;
}

// No other thread may still be using the memo. An entry whose value was never made adds 0 to the
// sum given back.
Memo::~Memo() {
  std::atomic<Entry*>* table = table_.load(std::memory_order_acquire);
  if (table == nullptr) return;
  size_t charged = 0;
  for (size_t i = 0; i <= mask_; ++i) {
    Entry* entry = table[i].load(std::memory_order_relaxed);
    if (entry == nullptr) continue;
    charged += entry->charged;
    delete entry;
  }
  delete[] table;
  if (budget_ != nullptr) budget_->release(charged);
}

Memo::Entry* Memo::find(std::string_view key, size_t hash) const {
  std::atomic<Entry*>* table = table_.load(std::memory_order_acquire);
  if (table == nullptr) return nullptr;
  // Always ends: the table keeps more than half its slots empty.
  for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
    Entry* entry = table[i].load(std::memory_order_acquire);
    if (entry == nullptr) return nullptr;
    if (entry->hash == hash && entry->key == key) return entry;
  }
}

Memo::Entry* Memo::add(std::string_view key, size_t hash) const {
  if (full()) return nullptr;  // a key not kept takes no lock either
  locking::MutexLock lock(mu_);
  if (Entry* entry = find(key, hash)) return entry;  // added meanwhile
  if (full()) return nullptr;
  std::atomic<Entry*>* table = table_.load(std::memory_order_relaxed);
  if (table == nullptr) {
    // Capacity 4 gives 2 * 4 + 1 = 9, rounded up to 16 slots, of which at most 4 fill; the power
    // of two lets mask_ wrap the probe.
    const size_t slots = std::bit_ceil(2 * capacity_ + 1);
    table = new std::atomic<Entry*>[slots];
    for (size_t i = 0; i < slots; ++i) table[i].store(nullptr, std::memory_order_relaxed);
    mask_ = slots - 1;
    table_.store(table, std::memory_order_release);
  }
  auto* entry = new Entry(key, hash);
  size_t i = hash & mask_;
  while (table[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & mask_;
  table[i].store(entry, std::memory_order_release);
  size_.fetch_add(1, std::memory_order_relaxed);
  return entry;
}

}  // namespace store
