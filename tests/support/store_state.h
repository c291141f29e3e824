// For tests that hold a store in process: a change applied and waited for, and the state of
// a snapshot as records.
#pragma once

#include <future>

#include "store/records_json.h"
#include "store/snapshot.h"
#include "store/store.h"

namespace support {

// Submits change and waits for its result.
[[nodiscard]] inline store::Result applyNow(store::Store& st, store::Change change) {
  std::promise<store::Result> result;
  auto answered = result.get_future();
  st.submit(std::move(change), [&result](store::Result r) { result.set_value(std::move(r)); });
  return answered.get();
}

// The snapshot's records, read back from the JSON its records write (not its file pieces).
inline store::MultiManifest recordsOf(const store::Snapshot& s) {
  store::MultiManifest m;
  if (!store::fromJSON(store::toJSON(s, true), m, false)) std::abort();
  return m;
}

}  // namespace support
