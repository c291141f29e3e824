// Whole requests in process: up to four requests, each split from the input as method,
// target, header lines and body, go through the service's route table to its handlers
// against one store. Every answer is sound (a known status; errors in plain text ending in
// a line feed; JSON that parses and carries its own ETag), and after every successful write
// the file holds exactly the state in memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/entity_tag.h"
#include "api/server.h"
#include "fuzz_util.h"
#include "json/reader.h"
#include "store/files.h"
#include "store/records_json.h"
#include "store/store.h"

namespace {

// A small manifest with two products, defaults and one release, for the look-ups to find.
constexpr std::string_view kSeed = R"({"vendor":"V","updated_at":"2025-01-02T03:04:05Z",
"default_product":"P","products":{"P":{"product":"P","default_branch":"1.x",
"default_channel":"stable","releases":{"1.x":{"stable":{"amd64":{"64":{"linux":{
"version":"1.0","released_at":"2025-10-15T14:34:56.5+02:00","notes_url":"https://n",
"assets":[{"url":"https://x/a","sha256":"ab","size_bytes":3}],"meta":{"k":"v"},
"channel":"stable"}}}}}}},"Q":null}})";

constexpr std::string_view kSeparator("\0\0", 2);

struct Parts {
  std::string_view method, target;
  std::vector<http::HeaderField> headers;
  std::string_view body;
};

std::string_view line(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view l = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (l.ends_with('\r')) l.remove_suffix(1);
  return l;
}

Parts split(std::string_view text) {
  Parts p;
  p.method = line(text);
  p.target = line(text);
  while (!text.empty()) {
    std::string_view h = line(text);
    if (h.empty()) break;
    size_t colon = h.find(':');
    std::string_view name = h.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : h.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    p.headers.push_back({name, value});
  }
  p.body = text;
  return p;
}

void checkAnswer(const http::Request& r, const http::Response& w) {
  FUZZ_CHECK(w.status >= 200 && w.status <= 599);
  if (w.status >= 400) {
    FUZZ_CHECK(w.get("Content-Type") == "text/plain; charset=utf-8");
    FUZZ_CHECK(w.get("X-Content-Type-Options") == "nosniff");
    FUZZ_CHECK(w.content().ends_with('\n'));
    FUZZ_CHECK(w.get("Content-Length").empty());
  }
  if (w.status == 304) {
    FUZZ_CHECK(w.content().empty());
    FUZZ_CHECK(api::etagMatches(r, w.get("ETag")));
  }
  if (w.status == 200 && w.get("Content-Type") == "application/json") {
    FUZZ_CHECK(json::parse(w.content()).has_value());
    FUZZ_CHECK(fuzz::validUTF8(w.content()));
    FUZZ_CHECK(w.get("ETag") == api::entityTag(w.content()));
  }
  if (w.status == 301 || w.status == 303) FUZZ_CHECK(!w.get("Location").empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string path = fuzz::scratchDir() + "/request/manifest.json";
  FUZZ_CHECK(store::makeDirs(store::dirName(path)));
  FUZZ_CHECK(store::writeFileAtomic(path, kSeed));
  store::Store st(path, "V", "P", &fuzz::fixedTime);
  FUZZ_CHECK(st.open());
  const api::Server server(st, data[0] % 2 == 0 ? "" : "secret");
  const http::Router router = server.routes();

  std::string_view rest = fuzz::bytes(data + 1, size - 1);
  for (int i = 0; i < 4 && !rest.empty(); ++i) {
    size_t sep = rest.find(kSeparator);
    Parts parts = split(rest.substr(0, sep));
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 2);

    http::Request r;
    r.method = parts.method;
    r.target = parts.target;
    size_t q = parts.target.find('?');
    r.path = parts.target.substr(0, q);
    r.rawQuery = q == std::string_view::npos ? "" : parts.target.substr(q + 1);
    r.headers = parts.headers;
    r.body = parts.body.substr(0, http::kBodyLimit);
    r.bodyTruncated = parts.body.size() > http::kBodyLimit;

    http::Response w;
    router.serve(r, w);
    http::finishDeferred(w);
    checkAnswer(r, w);

    // A write that succeeded (and only a write answers this) left the file equal to memory.
    if (w.status == 200 && w.content() == R"({"status":"ok"})") {
      auto file = store::readFile(path);
      FUZZ_CHECK(file.has_value());
      FUZZ_CHECK(*file == store::toJSON(*st.snapshot(), true));
      store::MultiManifest back;
      FUZZ_CHECK(store::fromJSON(*file, back, false));
    }
  }
  return 0;
}
