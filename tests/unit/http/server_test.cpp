/*
 * Drives a real HTTP server over loopback sockets and checks what comes back: framing, pipelining,
 * connection reuse, size limits, error answers, deferred answers and listening errors. /echo
 * answers with one line describing what its handler received, so the answer alone shows how the
 * request was parsed. /deferred parks its answer in a list guarded by a mutex, from which a test
 * takes it to complete it later, outside the handler. The fixture keeps one server for its whole
 * suite; tests that need other options, another address or a shutdown start their own.
 */
#include "http/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.h"
#include "test_server.h"

namespace {

using support::RawClient;
using support::RawResponse;

constexpr size_t kLimit = http::kBodyLimit;

// Echo: "<method> <path>?<query> <body length>[ truncated][ probe=<X-Probe>][ [<body>]]",
// the body itself only when short.
void echo(const http::Request& r, http::Response& w) {
  w.set("Content-Type", "text/plain");
  w.body.assign(r.method);
  w.body += ' ';
  w.body += r.path;
  w.body += '?';
  w.body += r.rawQuery;
  w.body += ' ';
  w.body += std::to_string(r.body.size());
  // The optional parts appear only when they apply, so a test that compares the whole line also
  // proves that nothing was truncated and no probe header was seen.
  if (r.bodyTruncated) w.body += " truncated";
  if (!r.header("X-Probe").empty()) w.body += " probe=" + std::string(r.header("X-Probe"));
  if (!r.body.empty() && r.body.size() <= 64) w.body += " [" + std::string(r.body) + "]";
}

// Answers of /deferred wait here until a test completes them; ?now completes at once.
std::mutex deferredMu;
// Guarded by deferredMu, since handlers add entries on the server's threads while tests remove
// them on their own. The entries are handles: completing a copy completes the answer that the
// handler began.
std::vector<http::Deferred> deferredAnswers;

// X-Early is set before defer() so that tests can see whether earlier headers reach the final
// answer. Without ?now the handler returns while its answer is still open, and the copy in the
// list is what a test completes later.
void deferred(const http::Request& r, http::Response& w) {
  w.set("X-Early", "1");
  http::Deferred answer = w.defer();
  if (r.rawQuery == "now") {
    answer.complete([](http::Response& late) { late.body = "now"; });
    return;
  }
  std::lock_guard lock(deferredMu);
  deferredAnswers.push_back(answer);
}

// Waits (bounded) for a deferred answer and takes it.
std::optional<http::Deferred> takeDeferred() {
  // 500 rounds of 10 ms give about five seconds. Polling is needed because a successful send does
  // not mean that the handler has run yet.
  for (int i = 0; i < 500; ++i) {
    {
      // The inner block releases the mutex before the sleep; otherwise the handler would be kept
      // from adding the very answer awaited here.
      std::lock_guard lock(deferredMu);
      if (!deferredAnswers.empty()) {
        http::Deferred d = deferredAnswers.back();
        deferredAnswers.pop_back();
        return d;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

const http::Router& testRouter() {
  // Built once on first use and never deleted, so the routes outlive each server that refers to
  // them, including the one the fixture deletes at the end of its suite.
  static const http::Router* router = [] {
    auto* r = new http::Router;
    r->fallback([](const http::Request& q, http::Response& w) {
      http::redirect(q, w, "/v1/manifest", 303);
    });
    r->exact("/echo", echo);
    r->exact("/deferred", deferred);
    r->exact("/text", [](const http::Request&, http::Response& w) {
      w.set("Content-Type", "text/plain");
      w.body.assign(900, 'x');
    });
    // Sets a body and framing headers that a 304 must not carry, so that a test can see the server
    // remove them while the ETag passes through.
    r->exact("/not-modified", [](const http::Request&, http::Response& w) {
      w.set("Content-Type", "application/json");
      w.set("Content-Length", "4");
      w.set("Transfer-Encoding", "chunked");
      w.set("ETag", "\"abc\"");
      w.status = 304;
      w.body = "junk";
    });
    r->exact("/no-content", [](const http::Request&, http::Response& w) {
      w.status = 204;
      w.body = "junk";
    });
    r->exact("/throw", [](const http::Request&, http::Response& w) {
      // Set before the throw, to show that nothing of a half-built answer gets out.
      w.set("X-Early", "1");
      throw std::runtime_error("boom");
    });
    return r;
  }();
  return *router;
}

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new http_test::TestServer(testRouter()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A server that could not start reports port 0 and the reason in error(). A fatal failure in
  // SetUp() keeps the test body from running, so no test goes on to connect to port 0.
  void SetUp() override { ASSERT_NE(server_->port(), 0) << server_->error(); }

  static std::unique_ptr<RawClient> connect() {
    auto c = std::make_unique<RawClient>(server_->port());
    // ASSERT_TRUE would not compile here, since it returns without a value and this function
    // returns a pointer.
    EXPECT_TRUE(c->ok());
    return c;
  }

  static http_test::TestServer* server_;
};

http_test::TestServer* ServerTest::server_ = nullptr;

// The answer of GET /echo ... as its echo line, or a marker when none came.
std::string echoed(RawClient& c) {
  auto r = c.read();
  // Failures become marker texts instead of assertions, so the caller's comparison prints what
  // went wrong at the place where the answer was expected.
  if (!r) return "<no answer>";
  if (r->status != 200) return "<status " + std::to_string(r->status) + ">";
  return r->body;
}

TEST_F(ServerTest, KeepAliveAndPipelining) {
  auto c = connect();
  // Both requests go out in one write, so the server must find the end of the first and keep the
  // rest as the start of the second.
  ASSERT_TRUE(
      c->send("GET /echo?a=1 HTTP/1.1\r\nHost: x\r\n\r\n"
              "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  auto first = c->read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "GET /echo?a=1 0");
  EXPECT_EQ(first->header("Content-Length"), std::to_string(first->body.size()));
  EXPECT_EQ(first->header("Content-Type"), "text/plain");
  // HTTP/1.1 connections persist by default, so an answer that keeps the connection open need not
  // say so.
  EXPECT_FALSE(first->has("Connection"));
  ASSERT_TRUE(first->has("Date"));
  EXPECT_TRUE(std::regex_match(first->header("Date"),
                               std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} )"
                                          R"(\d{2}:\d{2}:\d{2} GMT)")))
      << first->header("Date");
  EXPECT_EQ(echoed(*c), "POST /echo? 3 [abc]");
  // Still open, and a request split over several writes is put together.
  ASSERT_TRUE(c->send("GET /ec"));
  // The cuts fall inside the path and inside a header name, so the server has to hold on to an
  // incomplete head until the rest arrives.
  ASSERT_TRUE(c->send("ho HTTP/1.1\r\nX-Pro"));
  ASSERT_TRUE(c->send("be: p\r\n\r\n"));
  EXPECT_EQ(echoed(*c), "GET /echo? 0 probe=p");
}

// A deferred answer holds its connection, and only it: the requests behind it wait, other
// connections (on the same threads) are served; once completed from another thread, the
// answer keeps the headers set before and goes out before the next one.
TEST_F(ServerTest, DeferredAnswerIsSentWhenCompleted) {
  auto waiting = connect();
  // The echo request is already behind the deferred one, so answering it too early would show up
  // as the first answer read.
  ASSERT_TRUE(waiting->send("GET /deferred HTTP/1.1\r\n\r\nGET /echo?next HTTP/1.1\r\n\r\n"));
  std::optional<http::Deferred> answer = takeDeferred();
  ASSERT_TRUE(answer);
  for (int i = 0; i < 4; ++i) {  // the server's threads take connections in turn
    auto other = connect();
    ASSERT_TRUE(other->send("GET /echo HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(echoed(*other), "GET /echo? 0");
  }
  std::thread completer([&] {
    answer->complete([](http::Response& w) {
      w.set("Content-Type", "text/plain");
      w.body = "late";
    });
    answer->complete([](http::Response& w) { w.body = "twice"; });  // only the first counts
  });
  completer.join();
  auto late = waiting->read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
  EXPECT_EQ(late->body, "late");
  // Set by the handler before it deferred, so the completing function receives the response as the
  // handler left it, not a new one.
  EXPECT_EQ(late->header("X-Early"), "1");
  EXPECT_EQ(echoed(*waiting), "GET /echo?next 0");

  // Completed before the handler returned: answered as any other.
  ASSERT_TRUE(waiting->send("GET /deferred?now HTTP/1.1\r\n\r\n"));
  auto now = waiting->read();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->body, "now");
}

// Far more pipelined than a connection takes in while an answer waits: reading stops and
// starts again, and every request is answered once, in order.
TEST_F(ServerTest, LongPipelineBehindAWaitingAnswer) {
  auto c = connect();
  ASSERT_TRUE(c->send("GET /deferred HTTP/1.1\r\n\r\n"));
  std::optional<http::Deferred> answer = takeDeferred();
  ASSERT_TRUE(answer);
  constexpr int kRequests = 5000;  // about 150 KB
  std::string batch;
  for (int i = 0; i < kRequests; ++i)
    batch += "GET /echo?" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
  // The batch is sent from its own thread while this one reads. If one thread sent it all first,
  // the unread answers could fill the buffers in both directions, and neither side would get any
  // further.
  std::thread sender([&] { EXPECT_TRUE(c->send(batch)); });
  answer->complete([](http::Response& w) { w.body = "late"; });
  EXPECT_EQ(echoed(*c), "late");
  // Each request carries its index as the query, so a lost, repeated or reordered answer shows at
  // the first index that does not match.
  for (int i = 0; i < kRequests; ++i) {
    const std::string got = echoed(*c);
    if (got != "GET /echo?" + std::to_string(i) + " 0") {
      ADD_FAILURE() << "answer " << i << ": " << got;
      ::shutdown(c->fd(), SHUT_RDWR);  // so that a send the server no longer reads ends
      break;
    }
  }
  // The thread uses c and batch and has to end before they do; destroying a std::thread that was
  // not joined would also terminate the program. This is why the loop shuts the socket down before
  // it gives up.
  sender.join();
}

// A connection waiting for its deferred answer has a request in flight: none of the deadlines
// ends it, however long the answer takes; a fill that throws gives a 500 as a handler would.
TEST(DeferredAnswer, WaitsWithoutDeadlinesAndFailsAsAHandler) {
  http::ServeOptions options;
  // One second each, so the test can outlast all four deadlines without a long wait.
  options.deadlines = {std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::seconds(1),
                       std::chrono::seconds(1)};
  http_test::TestServer server(testRouter(), 2, "127.0.0.1:0", options);
  ASSERT_NE(server.port(), 0) << server.error();
  RawClient c(server.port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send("GET /deferred HTTP/1.1\r\n\r\n"));
  std::optional<http::Deferred> answer = takeDeferred();
  ASSERT_TRUE(answer);
  // Past every deadline: one begun later on another connection has ended it.
  RawClient other(server.port());
  // The blank line that ends the head is left out, so the server goes on waiting for it and a
  // deadline has to close this connection. That close serves as the clock: by then the older
  // connection has waited longer still.
  ASSERT_TRUE(other.send("GET /echo HTTP/1.1\r\n"));
  ASSERT_TRUE(other.closedByPeer(10000));
  answer->complete([](http::Response& w) { w.body = "late"; });
  auto late = c.read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "late");

  ASSERT_TRUE(c.send("GET /deferred HTTP/1.1\r\n\r\n"));
  answer = takeDeferred();
  ASSERT_TRUE(answer);
  // The exception is thrown on the test's thread, inside complete(), yet it must become an answer
  // on the connection and not escape to the caller.
  answer->complete([](http::Response&) { throw std::runtime_error("boom"); });
  auto failed = c.read();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "internal error\n");
  // The header set before defer() is dropped with the failed answer, whereas a normal completion
  // keeps it.
  EXPECT_FALSE(failed->has("X-Early"));
  // An internal error does not cost the client its connection: the request was read completely, so
  // the next one starts at a known place.
  ASSERT_TRUE(c.send("GET /echo HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(echoed(c), "GET /echo? 0");
}

// Serving that is stopped while a deferred answer waits returns without it; the answer,
// completed once the server has gone, is dropped without touching what went with it.
TEST(DeferredAnswer, StopDoesNotWaitAndALateCompletionIsDropped) {
  // Declared outside the block so that the handle outlives the server, which is destroyed at the
  // closing brace.
  std::optional<http::Deferred> answer;
  {
    http_test::TestServer server(testRouter());
    ASSERT_NE(server.port(), 0) << server.error();
    RawClient c(server.port());
    ASSERT_TRUE(c.send("GET /deferred HTTP/1.1\r\n\r\n"));
    answer = takeDeferred();
    ASSERT_TRUE(answer);
  }
  // There is no connection left to read from, so nothing is compared; the test passes if the call
  // returns normally.
  answer->complete([](http::Response& w) { w.body = "late"; });
}

TEST_F(ServerTest, MethodsReachHandlersAsSent) {
  auto c = connect();
  // Lower-case, invented and less common methods must arrive unchanged, neither rejected nor
  // turned into upper case.
  for (std::string_view method : {"get", "FOO", "PURGE", "OPTIONS", "DELETE"}) {
    ASSERT_TRUE(c->send(std::string(method) + " /echo HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(echoed(*c), std::string(method) + " /echo? 0");
  }
}

TEST_F(ServerTest, ConnectionEndsWhenAsked) {
  struct Case {
    std::string_view name, request;
    bool keepAlive;
    std::string_view connection;  // the answer's Connection header, "" for none
  };
  // HTTP/1.0 closes unless keep-alive is asked for, and HTTP/1.1 stays open unless close is. In
  // "TE, Close" the word is second in the list and capitalised, so comparing the whole value or
  // minding its case would miss it.
  const Case cases[] = {
      {"1.0 default", "GET /echo HTTP/1.0\r\n\r\n", false, "close"},
      {"1.0 keep-alive", "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true,
       "keep-alive"},
      {"1.1 close", "GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n", false, "close"},
      {"1.1 close in list", "GET /echo HTTP/1.1\r\nConnection: TE, Close\r\n\r\n", false, "close"},
      {"1.1 default", "GET /echo HTTP/1.1\r\n\r\n", true, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = connect();
    ASSERT_TRUE(c->send(k.request));
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /echo? 0");
    EXPECT_EQ(r->header("Connection"), k.connection);
    if (k.keepAlive) {
      // The header alone is not enough proof: a second request has to be answered on the same
      // connection.
      ASSERT_TRUE(c->send("GET /echo?again HTTP/1.1\r\n\r\n"));
      EXPECT_EQ(echoed(*c), "GET /echo?again 0");
    } else {
      EXPECT_TRUE(c->endedInOrder());
    }
  }
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  auto c = connect();
  ASSERT_TRUE(c->send("POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The 25 bytes are the status line of 21 characters, its line end and the blank line. The body
  // has not been sent yet, so a server that waited for it before answering would get stuck here.
  EXPECT_EQ(c->readExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c->send("hello"));
  EXPECT_EQ(echoed(*c), "POST /echo? 5 [hello]");
  // A client that sends the body right away gets no interim answer.
  ASSERT_TRUE(
      c->send("POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi"));
  EXPECT_EQ(echoed(*c), "POST /echo? 2 [hi]");
}

TEST_F(ServerTest, ChunkedBodyWithTrailer) {
  auto c = connect();
  ASSERT_TRUE(
      c->send("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
              "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Probe: trailer\r\n\r\n"));
  // The chunks of 5 and 6 bytes join to 11, and the extension ";ext=1" is ignored. The trailer
  // must not be taken for a request header, or the line would end in probe=trailer.
  EXPECT_EQ(echoed(*c), "POST /echo? 11 [hello world]");
}

std::string chunked(size_t chunks, size_t chunkSize) {
  std::string out = "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  // Chunk sizes are written in hexadecimal, hence %zx: a chunk of 16 bytes is announced as "10".
  std::snprintf(size, sizeof size, "%zx\r\n", chunkSize);
  for (size_t i = 0; i < chunks; ++i) {
    out += size;
    out.append(chunkSize, 'b');
    out += "\r\n";
  }
  // The chunk of size zero ends the body, and the empty line after it ends the empty trailer.
  return out + "0\r\n\r\n";
}

std::string withLength(size_t n) {
  return "POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
         std::string(n, 'b');
}

TEST_F(ServerTest, BodyLimit) {
  struct Case {
    std::string_view name;
    std::string request;
    bool truncated;
  };
  // Both framings are tried at the limit and beyond it, because a length is known in advance while
  // chunks only add up as they arrive. The last row sends three halves, one and a half times the
  // limit.
  const Case cases[] = {
      {"length at the limit", withLength(kLimit), false},
      {"length one past", withLength(kLimit + 1), true},
      {"length twice the limit", withLength(2 * kLimit), true},
      {"chunked at the limit", chunked(4, kLimit / 4), false},
      {"chunked past the limit", chunked(3, kLimit / 2), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = connect();
    ASSERT_TRUE(c->send(k.request));
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // An oversized body is no error: the handler still runs, with exactly kLimit bytes and the
    // truncated mark.
    EXPECT_EQ(r->body, "POST /echo? " + std::to_string(kLimit) + (k.truncated ? " truncated" : ""));
    // A cut body ends the connection, and the answer announces it; a body exactly at the limit
    // leaves the connection open. The close must also be orderly while the client is still
    // sending, as a reset could cost it the answer.
    if (k.truncated) {
      EXPECT_EQ(r->header("Connection"), "close");
      EXPECT_TRUE(c->endedInOrder());
      EXPECT_TRUE(c->endsWithoutResetAfterMoreInput());
    } else {
      EXPECT_FALSE(r->has("Connection"));
    }
  }
}

// A client that never stops sending is cut off after a bounded amount, and still gets the
// answer that was sent before.
TEST_F(ServerTest, OversizedBodyIsNotDrainedWithoutBound) {
  auto c = connect();
  // 256 MiB, an amount the server is expected never to take in. The test fails if the client
  // manages to send it all.
  constexpr size_t kDeclared = 256u << 20;
  ASSERT_TRUE(
      c->send("POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(kDeclared) + "\r\n\r\n"));
  ::fcntl(c->fd(), F_SETFL, ::fcntl(c->fd(), F_GETFL) | O_NONBLOCK);
  const std::string chunk(64 * 1024, 'b');
  size_t sent = 0;
  bool ended = false;
  while (!ended && sent < kDeclared) {
    // Waits for both directions at once, since the answer may arrive while the body is still going
    // out. The socket is non-blocking, so a full send buffer brings the loop back here instead of
    // stopping it in send().
    pollfd p{c->fd(), POLLIN | POLLOUT, 0};
    ASSERT_GT(::poll(&p, 1, support::kWaitMs), 0) << "no progress after " << sent;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      ssize_t n = ::recv(c->fd(), buf, sizeof buf, 0);
      if (n > 0) {
        // Handed to the client's buffer, because this loop bypasses its own reading and pending()
        // is checked at the end.
        c->appendReceived({buf, static_cast<size_t>(n)});
      } else if (n == 0 || errno != EAGAIN) {
        ended = true;
      }
    }
    // Skipped once the end was seen above; otherwise one more send would go to a connection that
    // is already closed.
    if (!ended && (p.revents & POLLOUT)) {
      ssize_t n = ::send(c->fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n > 0) {
        // A send may take just part of the chunk. Resuming at its start does no harm, since the
        // body is the same letter throughout.
        sent += static_cast<size_t>(n);
      } else if (errno != EAGAIN) {
        ended = true;
      }
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_LT(sent, kDeclared);
  // Looks at the raw bytes, because the connection may have ended with an error by now; what
  // counts is that the answer arrived before that.
  EXPECT_TRUE(c->pending().starts_with("HTTP/1.1 200 OK\r\n")) << c->pending().substr(0, 200);
  EXPECT_NE(c->pending().find("POST /echo? " + std::to_string(kLimit) + " truncated"),
            std::string::npos);
}

std::string manyFields(int count, size_t size) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += "X-F" + std::to_string(i) + ": " + std::string(size, 'f') + "\r\n";
  return out;
}

TEST_F(ServerTest, MalformedRequestsGetErrorAndClose) {
  struct Case {
    std::string_view name;
    std::string request;
    int status;
    std::string_view body;
  };
  // Syntax errors give 400, and heads that are too large give 431, whether through one long field,
  // many fields or a long request line. Two different lengths, or a length along with chunked, are
  // refused because they leave open where the body ends, and with it where the next request would
  // begin.
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400, "bad request\n"},
      {"no version", "GET /echo\r\n\r\n", 400, "bad request\n"},
      {"unknown version", "GET /echo HTTP/2.5\r\n\r\n", 400, "bad request\n"},
      {"field without colon", "GET /echo HTTP/1.1\r\nBad Field\r\n\r\n", 400, "bad request\n"},
      {"bad length", "POST /echo HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400, "bad request\n"},
      {"two lengths", "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400, "bad request\n"},
      {"length and chunked",
       "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, "bad request\n"},
      {"unknown coding", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nxx", 400,
       "bad request\n"},
      {"bad chunk", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       "bad request\n"},
      {"bad escape", "GET /echo%zz HTTP/1.1\r\n\r\n", 400, "bad request\n"},
      {"huge header", "GET /echo HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'h') + "\r\n\r\n",
       431, "request header fields too large\n"},
      {"many fields", "GET /echo HTTP/1.1\r\n" + manyFields(100, 1000) + "\r\n", 431,
       "request header fields too large\n"},
      {"huge request line", "GET /" + std::string(70 * 1024, 'p') + " HTTP/1.1\r\n\r\n", 431,
       "request header fields too large\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = connect();
    ASSERT_TRUE(c->send(k.request));
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.body);
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    // After a malformed request the start of the next one is unknown, so the connection cannot be
    // used again. The client may still be sending, which must not turn the close into a reset.
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c->endedInOrder());
    EXPECT_TRUE(c->endsWithoutResetAfterMoreInput());
  }
}

TEST_F(ServerTest, LargeHeaderUnderTheLimitIsServed) {
  auto c = connect();
  // The counterpart of the "many fields" case: about 60 KB of header is still accepted, and a
  // field ahead of the bulk is still found.
  ASSERT_TRUE(c->send("GET /echo HTTP/1.1\r\nX-Probe: p\r\n" + manyFields(60, 1000) + "\r\n"));
  EXPECT_EQ(echoed(*c), "GET /echo? 0 probe=p");
}

TEST_F(ServerTest, BodylessStatusesCarryNoBodyOrLength) {
  auto c = connect();
  // The echo request follows the two bodyless ones on the same connection, so a stray "junk" would
  // land in front of its status line.
  ASSERT_TRUE(
      c->send("GET /not-modified HTTP/1.1\r\n\r\n"
              "GET /no-content HTTP/1.1\r\n\r\n"
              "GET /echo?after HTTP/1.1\r\n\r\n"));
  auto notModified = c->read();
  ASSERT_TRUE(notModified);
  EXPECT_EQ(notModified->status, 304);
  // The server drops the Content-Type too, although the handler set it, but keeps the ETag and
  // adds a Date.
  EXPECT_FALSE(notModified->has("Content-Type"));
  EXPECT_FALSE(notModified->has("Content-Length"));
  EXPECT_FALSE(notModified->has("Transfer-Encoding"));
  EXPECT_EQ(notModified->header("ETag"), "\"abc\"");
  EXPECT_TRUE(notModified->has("Date"));
  auto noContent = c->read();
  ASSERT_TRUE(noContent);
  EXPECT_EQ(noContent->status, 204);
  EXPECT_FALSE(noContent->has("Content-Length"));
  // Had either answer carried a body, this one would not parse.
  EXPECT_EQ(echoed(*c), "GET /echo?after 0");
}

TEST_F(ServerTest, HeadKeepsLengthButSendsNoBody) {
  auto c = connect();
  ASSERT_TRUE(c->send("HEAD /text HTTP/1.1\r\n\r\nGET /text HTTP/1.1\r\n\r\n"));
  // The answer announces 900 bytes that never come, so the reader has to be told that this was a
  // HEAD; otherwise it would take the next answer for the body.
  auto head = c->read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "900");
  auto get = c->read();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, std::string(900, 'x'));
}

TEST_F(ServerTest, HandlerExceptionIsAnInternalError) {
  auto c = connect();
  ASSERT_TRUE(c->send("GET /throw HTTP/1.1\r\n\r\n"));
  auto r = c->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "internal error\n");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
  // The headers set before the throw are discarded, and the error answer is built afresh.
  EXPECT_FALSE(r->has("X-Early"));
  ASSERT_TRUE(c->send("GET /echo HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(echoed(*c), "GET /echo? 0");
}

TEST_F(ServerTest, UncleanPathIsRedirected) {
  auto c = connect();
  ASSERT_TRUE(c->send("GET /v1//latest?os=linux HTTP/1.1\r\n\r\n"));
  auto r = c->read();
  ASSERT_TRUE(r);
  // The shared router has no route for /v1/latest, and its fallback would give a 303. The 301
  // therefore shows that the path is cleaned before routes are looked up.
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->header("Location"), "/v1/latest?os=linux");
  EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->body, "<a href=\"/v1/latest?os=linux\">Moved Permanently</a>.\n");
}

TEST_F(ServerTest, IdleConnectionsDoNotBlockOthers) {
  std::vector<std::unique_ptr<RawClient>> idle;
  // Far more connections than a server with one thread for each would be expected to hold. A
  // hundred of them stop in the middle of a request, so neither silent nor half-read connections
  // may occupy a thread.
  for (int i = 0; i < 300; ++i) {
    idle.push_back(connect());
    if (i % 3 == 0) {
      ASSERT_TRUE(idle.back()->send("GET /echo HTTP/1.1\r\n"));  // half a request
    }
  }
  auto c = connect();
  ASSERT_TRUE(c->send("GET /echo HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(echoed(*c), "GET /echo? 0");
}

TEST_F(ServerTest, SecondServerOnTheSamePortFails) {
  std::string address = "127.0.0.1:" + std::to_string(server_->port());
  // The port is held by the fixture's server, so binding fails and the call returns an error
  // instead of serving. The kind is System because the address itself is well formed, unlike those
  // refused as Invalid.
  auto served = http::listenAndServe(address, testRouter(), 1);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().kind, error::Kind::System);
  EXPECT_EQ(served.error().message, "listen tcp " + address + ": bind: address already in use");
}

TEST(ListenAndServe, InvalidAddresses) {
  struct Case {
    std::string_view address, error;
  };
  // Each message names the address twice, once for the attempt to listen and once for the fault in
  // the address. "::1:80" is refused because without brackets the colons of the host cannot be
  // told from the one before the port.
  const Case cases[] = {
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999",
       "listen tcp 127.0.0.1:99999: address 127.0.0.1:99999: invalid port "
       "\"99999\""},
      {"127.0.0.1:x", "listen tcp 127.0.0.1:x: address 127.0.0.1:x: invalid port \"x\""},
      {"::1:80", "listen tcp ::1:80: address ::1:80: too many colons in address"},
      {"[::1:80", "listen tcp [::1:80: address [::1:80: missing ']' in address"},
      {"[::1]", "listen tcp [::1]: address [::1]: missing port in address"},
  };
  http::Router router;
  for (const Case& c : cases) {
    auto served = http::listenAndServe(c.address, router, 1);
    ASSERT_FALSE(served) << c.address;
    EXPECT_EQ(served.error().kind, error::Kind::Invalid);
    EXPECT_EQ(served.error().message, c.error);
  }
}

TEST(ListenAndServe, AddressForms) {
  for (std::string_view address : {"localhost:0", "[::1]:0"}) {
    SCOPED_TRACE(address);
    http_test::TestServer server(testRouter(), 1, std::string(address));
    // Only this one bind failure of the IPv6 address is excused; any other error, and any failure
    // of localhost, still reaches the assertion below.
    if (address.starts_with('[') && server.port() == 0 &&
        server.error().find("bind: cannot assign requested address") != std::string::npos) {
      continue;  // no IPv6 loopback here
    }
    ASSERT_NE(server.port(), 0) << server.error();
    if (address.starts_with('[')) continue;  // the client speaks IPv4 only
    RawClient c(server.port());              // localhost means its IPv4 address
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("GET /echo HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(echoed(c), "GET /echo? 0");
  }
}

TEST(UsableCpus, AtLeastOne) { EXPECT_GE(http::usableCpus(), 1u); }

}  // namespace
