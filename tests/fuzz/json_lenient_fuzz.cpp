// The manifest file: any bytes read leniently as the current layout give the record or an
// error text, never a crash. A strict reading that succeeds agrees with the lenient one.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "store/records_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::bytes(data, size);
  store::MultiManifest lenient;
  auto lenientRead = store::fromJSON(text, lenient, false);
  FUZZ_CHECK(lenientRead || !lenientRead.error().message.empty());
  store::MultiManifest strict;
  auto strictRead = store::fromJSON(text, strict, true);
  FUZZ_CHECK(strictRead || !strictRead.error().message.empty());
  if (strictRead) {
    FUZZ_CHECK(lenientRead);
    FUZZ_CHECK(strict == lenient);
  }
  // Every text that came out of the reader is valid UTF-8, whatever the input held.
  if (lenientRead) {
    FUZZ_CHECK(fuzz::validUTF8(lenient.Vendor));
    FUZZ_CHECK(fuzz::validUTF8(lenient.DefaultProduct));
    if (lenient.Products)
      for (const auto& [name, product] : *lenient.Products) {
        FUZZ_CHECK(fuzz::validUTF8(name));
        if (product) FUZZ_CHECK(fuzz::validUTF8(product->Product));
      }
  }
  return 0;
}
