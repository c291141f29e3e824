// Request bodies: any bytes read strictly as a publish request give the record or an error
// text, never a crash. The tree the reader builds is walked whole first: its sizes agree with
// its contents and every string in it is valid UTF-8.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "json/reader.h"
#include "store/records_json.h"
#include "store/values.h"

namespace {

void walk(json::Value v, int depth) {
  FUZZ_CHECK(depth <= json::kMaxDepth + 1);
  switch (v.kind()) {
    case json::Kind::String:
      FUZZ_CHECK(fuzz::validUTF8(v.text()));
      break;
    case json::Kind::Number:
      FUZZ_CHECK(!v.text().empty());
      break;
    case json::Kind::Object: {
      uint32_t n = 0;
      for (auto m : v.members()) {
        FUZZ_CHECK(fuzz::validUTF8(m.key));
        walk(m.value, depth + 1);
        ++n;
      }
      FUZZ_CHECK(n == v.size());
      break;
    }
    case json::Kind::Array: {
      uint32_t n = 0;
      for (auto e : v.elements()) {
        walk(e, depth + 1);
        ++n;
      }
      FUZZ_CHECK(n == v.size());
      break;
    }
    default:
      FUZZ_CHECK(v.text().empty());
  }
}

bool sameRequest(const store::PublishRequest& a, const store::PublishRequest& b) {
  return a.Product == b.Product && a.Branch == b.Branch && a.Channel == b.Channel &&
         a.Arch == b.Arch && a.Bit == b.Bit && a.OS == b.OS && a.Release == b.Release;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::bytes(data, size);
  auto doc = json::parse(text);
  if (!doc) {
    FUZZ_CHECK(!doc.error().message.empty());
  } else {
    walk(doc->root(), 0);
  }

  store::PublishRequest strict;
  auto got = store::fromJSON(text, strict, true);
  FUZZ_CHECK(got || !got.error().message.empty());
  FUZZ_CHECK(doc.has_value() || !got.has_value());
  if (!got) return 0;
  // What the strict reading accepts, the lenient one reads to the same record.
  store::PublishRequest lenient;
  FUZZ_CHECK(store::fromJSON(text, lenient, false));
  FUZZ_CHECK(sameRequest(strict, lenient));
  // The checks answer with a message or pass; they never fail without one.
  if (auto r =
          store::validateTuple(strict.Branch, strict.Channel, strict.Arch, strict.Bit, strict.OS);
      !r)
    FUZZ_CHECK(!r.error().message.empty());
  if (auto r = store::validateRelease(strict.Release); !r) FUZZ_CHECK(!r.error().message.empty());
  return 0;
}
