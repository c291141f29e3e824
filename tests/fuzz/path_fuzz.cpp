// Path cleaning and routing: cleanPath is idempotent and leaves no empty, "." or ".." segment;
// the router redirects exactly the paths whose decoded form is not clean, to a location that
// decodes to the clean form, keeps the query and is not redirected again; it sends a clean
// path to the exact route, else the longest subtree prefix, else the fallback.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "http/router.h"

namespace {

const char* const kExact[] = {"/a", "/a/b", "/v1/latest"};
const char* const kSubtrees[] = {"/a/", "/a/b/", "/v1/latest/"};

const http::Router& router() {
  static const http::Router r = [] {
    http::Router r;
    for (const char* p : kExact)
      r.exact(p, [p](const http::Request&, http::Response& w) { w.body = std::string("=") + p; });
    for (const char* p : kSubtrees)
      r.subtree(p, [p](const http::Request&, http::Response& w) { w.body = std::string("^") + p; });
    r.fallback([](const http::Request&, http::Response& w) { w.body = "*"; });
    return r;
  }();
  return r;
}

// The handler a clean path reaches, by the rules as stated.
std::string expectedRoute(std::string_view path) {
  for (const char* p : kExact)
    if (path == p) return std::string("=") + p;
  std::string_view best;
  for (const char* p : kSubtrees)
    if (path.starts_with(p) && std::string_view(p).size() > best.size()) best = p;
  if (!best.empty()) return "^" + std::string(best);
  return "*";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  const size_t q = input.find('?');
  const std::string_view path = input.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? "" : input.substr(q + 1);

  const std::string clean = http::cleanPath(path);
  FUZZ_CHECK(clean.starts_with('/'));
  FUZZ_CHECK(http::cleanPath(clean) == clean);
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  FUZZ_CHECK(clean.find("/./") == std::string::npos);
  FUZZ_CHECK(clean.find("/../") == std::string::npos);
  FUZZ_CHECK(!clean.ends_with("/.") && !clean.ends_with("/.."));
  FUZZ_CHECK(clean.size() <= path.size() + 1);

  // The router cleans and matches the path with its escapes resolved.
  http::Request probe;
  probe.path = path;
  const std::string decoded = probe.decodedPath();
  std::string scratch;
  FUZZ_CHECK(probe.decodedPath(scratch) == decoded);
  const std::string cleanDecoded = http::cleanPath(decoded);

  for (const char* method : {"GET", "HEAD", "POST", "CONNECT"}) {
    http::Request r;
    r.method = method;
    r.target = input;
    r.path = path;
    r.rawQuery = query;
    http::Response w;
    router().serve(r, w);
    const bool redirected = w.status == 301;
    if (std::string_view(method) == "CONNECT" || cleanDecoded == decoded) {
      FUZZ_CHECK(!redirected);
      FUZZ_CHECK(w.body == expectedRoute(decoded));
      continue;
    }
    FUZZ_CHECK(redirected);
    FUZZ_CHECK(std::string_view(method) == "GET" || w.body.empty());
    // The location names the clean path, keeps the query, and is not redirected again.
    const std::string location(w.get("Location"));
    const size_t lq = location.find('?');
    FUZZ_CHECK(lq == std::string::npos ? query.empty()
                                       : std::string_view(location).substr(lq + 1) == query);
    http::Request next;
    next.method = method;
    next.target = location;
    next.path = std::string_view(location).substr(0, lq);
    next.rawQuery = lq == std::string::npos ? "" : std::string_view(location).substr(lq + 1);
    FUZZ_CHECK(next.decodedPath() == cleanDecoded);
    http::Response again;
    router().serve(next, again);
    FUZZ_CHECK(again.status != 301);
    FUZZ_CHECK(again.body == expectedRoute(cleanDecoded));
  }
  return 0;
}
