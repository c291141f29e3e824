// Start-up with any file: Store::open takes it in one of the layouts or refuses it with
// "invalid manifest json: ...", never crashes and never writes the file. A state it takes
// is written in the current layout by the first change and reads back unchanged, so a
// conversion loses nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "store/files.h"
#include "store/records_json.h"
#include "store/store.h"
#include "store_state.h"

namespace {

void writeWhole(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()));
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratchDir() + "/manifest.json";
  const std::string_view input = fuzz::bytes(data, size);
  writeWhole(path, input);

  store::Store st(path, "V", size % 2 == 0 ? "P" : " ", &fuzz::fixedTime);
  auto loaded = st.open();
  auto after = store::readFile(path);
  FUZZ_CHECK(after && *after == input);
  if (!loaded) {
    FUZZ_CHECK(loaded.error().message.starts_with("invalid manifest json: "));
    return 0;
  }

  // A change that changes nothing still writes the loaded state.
  FUZZ_CHECK(support::applyNow(st, store::ConfigureManifest{}));
  store::MultiManifest expected = support::recordsOf(*st.snapshot());
  fuzz::normalise(expected);

  store::Store again(path, "W", "Q", &fuzz::fixedTime);
  FUZZ_CHECK(again.open());
  FUZZ_CHECK(support::recordsOf(*again.snapshot()) == expected);
  return 0;
}
