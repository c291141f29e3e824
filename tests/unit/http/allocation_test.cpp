// A keep-alive connection must not allocate per request once warmed up. Counted here with a
// replaced global operator new that counts only on threads that opted in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "http/message.h"
#include "http/router.h"
#include "raw_client.h"
#include "test_server.h"

namespace {
std::atomic<long> allocations{0};
thread_local bool counting = false;
}  // namespace

// The replacements pair malloc with free; g++ sees through the inlined operator delete to
// the operator new of gtest's test factory and warns of a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

TEST(Allocation, ResponseReuseAllocatesNothing) {
  http::Response w;
  auto build = [&w] {
    w.set("Content-Type", "application/json; charset=utf-8-and-a-long-tail");
    w.set("ETag", "\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\"");
    w.set("Access-Control-Allow-Origin", "*");
    w.body.assign(900, 'j');
    w.erase("Access-Control-Allow-Origin");
    w.error(404, "not found, with a message long enough not to fit in place");
  };
  build();
  w.clear();
  counting = true;
  long before = allocations.load();
  for (int i = 0; i < 10; ++i) {
    build();
    w.clear();
  }
  long after = allocations.load();
  counting = false;
  EXPECT_EQ(after - before, 0);
}

TEST(Allocation, KeepAliveRequestsAllocateNothingAfterWarmUp) {
  http::Router router;
  router.exact("/answer", [](const http::Request& r, http::Response& w) {
    counting = true;  // this is the server's thread
    w.set("Content-Type", "application/json");
    w.set("Cache-Control", "no-store");
    w.set("ETag", "\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\"");
    w.body.assign(900, r.header("X-Fill").empty() ? 'a' : r.header("X-Fill")[0]);
  });
  http_test::TestServer server(router, 1);
  ASSERT_NE(server.port(), 0) << server.error();
  support::RawClient c(server.port());
  ASSERT_TRUE(c.ok());
  const std::string request =
      "GET /answer?product=p&os=linux HTTP/1.1\r\nHost: localhost\r\nUser-Agent: test\r\n"
      "Accept: */*\r\nX-Fill: z\r\n\r\n";
  auto roundTrips = [&](int n, bool pipelined) {
    for (int i = 0; i < n; ++i) {
      if (!pipelined || i % 2 == 0) {
        if (!c.send(pipelined ? request + request : request)) return false;
      }
      auto r = c.read();
      if (!r || r->status != 200 || r->body.size() != 900) return false;
    }
    return true;
  };
  ASSERT_TRUE(roundTrips(50, false));
  ASSERT_TRUE(roundTrips(50, true));
  long before = allocations.load();
  ASSERT_TRUE(roundTrips(200, false));
  ASSERT_TRUE(roundTrips(200, true));
  EXPECT_EQ(allocations.load() - before, 0);
}

}  // namespace
