// The writer: a record read leniently from the input (the first byte picks its type) and
// written, indented and compact, reads back to the same record; writing that again gives the
// same bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "json/reader.h"
#include "store/records_json.h"

namespace {

template <class T>
void roundTrip(std::string_view text) {
  T record{};
  if (!store::fromJSON(text, record, false)) return;
  fuzz::normalise(record);
  for (bool indent : {true, false}) {
    const std::string written = store::toJSON(record, indent);
    FUZZ_CHECK(fuzz::validUTF8(written));
    FUZZ_CHECK(!written.empty() && written.front() == '{' && written.back() == '}');
    FUZZ_CHECK(indent || written.find('\n') == std::string::npos);
    // The first value is all there is: nothing trails it.
    auto doc = json::parse(written);
    FUZZ_CHECK(doc.has_value());
    T back{};
    auto got = store::fromJSON(written, back, false);
    FUZZ_CHECK(got);
    FUZZ_CHECK(back == record);
    FUZZ_CHECK(store::toJSON(back, indent) == written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::bytes(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      roundTrip<store::MultiManifest>(text);
      break;
    case 1:
      roundTrip<store::ProductManifest>(text);
      break;
    case 2:
      roundTrip<store::Release>(text);
      break;
    default:
      roundTrip<store::Asset>(text);
      break;
  }
  return 0;
}
