// The client's URL reading, retry pauses, and its behaviour against a scripted loopback server:
// a kept connection closed by the server, a streamed body, a server that never answers.
#include "client/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "client/retry.h"
#include "client/url.h"
#include "scripted_server.h"

namespace {

using namespace std::chrono_literals;

TEST(Url, Parses) {
  struct Case {
    std::string text;
    bool ok;
    bool tls;
    std::string host, port, base, authority;
  };
  const Case cases[] = {
      {"https://releases.example.com", true, true, "releases.example.com", "443", "",
       "releases.example.com"},
      {"http://127.0.0.1:8080/", true, false, "127.0.0.1", "8080", "", "127.0.0.1:8080"},
      {"http://[::1]:9000/base/path/", true, false, "::1", "9000", "/base/path", "[::1]:9000"},
      {"https://h:443/x", true, true, "h", "443", "/x", "h"},
      {"https://h/p?q=1", false},
      {"https://h/#f", false},
      {"https://user@h/", false},
      {"ftp://h/", false},
      {"h:80", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    auto u = client::parseUrl(c.text);
    ASSERT_EQ(u.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(u->tls, c.tls) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->basePath, c.base) << c.text;
    EXPECT_EQ(u->authority(), c.authority) << c.text;
  }
  EXPECT_EQ(client::encodeQueryValue("12.x a&b/c+d=é~"), "12.x%20a%26b%2Fc%2Bd%3D%C3%A9~");
}

TEST(Retry, PausesDoubleWithJitterUpToTheCap) {
  const client::RetryPolicy p{.retries = 10, .firstDelay = 100ms, .maxDelay = 1000ms};
  const int64_t ceilings[] = {100, 200, 400, 800, 1000, 1000};
  for (int retry = 0; retry < 6; retry++) {
    int64_t c = ceilings[retry];
    EXPECT_EQ(client::retryDelay(p, retry, 0).count(), c / 2) << retry;
    EXPECT_EQ(client::retryDelay(p, retry, c - c / 2).count(), c) << retry;
    for (uint64_t r : {7ull, 12345ull, ~0ull}) {
      auto d = client::retryDelay(p, retry, r).count();
      EXPECT_GE(d, c / 2);
      EXPECT_LE(d, c);
    }
  }
  EXPECT_LE(client::retryDelay(p, 1000, ~0ull).count(), 1000) << "no overflow for late retries";
}

using support::ScriptedServer;

client::Url urlOf(const ScriptedServer& s) {
  return *client::parseUrl("http://127.0.0.1:" + std::to_string(s.port()));
}

TEST(Client, ReplacesAKeptConnectionTheServerClosed) {
  // Each connection answers one request as if it were kept, then closes.
  ScriptedServer server([](int c) {
    ScriptedServer::readHead(c);
    ScriptedServer::write(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  client::Client c(urlOf(server), {});
  for (int i = 0; i < 3; i++) {
    auto r = c.send({.target = "/x"});
    ASSERT_TRUE(r) << i << ": " << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(server.accepted(), 3);
}

// A kept connection that breaks after taking the request, before any answer: the server may
// have acted on it, so only a request that may be repeated goes again on a new connection.
TEST(Client, ResendsOnlyWhatMayBeRepeated) {
  struct Case {
    std::string method;
    bool resendable;
    bool resent;
  };
  for (const Case& k : {Case{"GET", false, true}, Case{"POST", false, false},
                        Case{"POST", true, true}, Case{"PUT", false, false}}) {
    SCOPED_TRACE(k.method + (k.resendable ? " resendable" : ""));
    std::atomic<int> seen{0};
    // Answers the first request of each connection and drops it on the second.
    ScriptedServer server([&](int c) {
      if (ScriptedServer::readHead(c).empty()) return;
      ++seen;
      ScriptedServer::write(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      if (!ScriptedServer::readHead(c).empty()) ++seen;
    });
    client::Client c(urlOf(server), {});
    client::Request r{.method = k.method, .target = "/x", .resendable = k.resendable};
    ASSERT_TRUE(c.send(r));
    auto second = c.send(r);
    EXPECT_EQ(second.has_value(), k.resent);
    if (!second) {
      EXPECT_EQ(second.error().kind, client::Failure::Transfer);
    }
    EXPECT_EQ(seen, k.resent ? 3 : 2);
  }
}

TEST(Client, StreamsAChunkedBodyAndStopsWhenAsked) {
  ScriptedServer server([](int c) {
    ScriptedServer::readHead(c);
    ScriptedServer::write(
        c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n3\r\nabc\r\n");
    std::this_thread::sleep_for(50ms);
    ScriptedServer::write(c, "3\r\ndef\r\n0\r\n\r\n");
  });
  client::Client c(urlOf(server), {});
  std::string got;
  auto whole =
      c.send({.target = "/watch"}, [&](const client::Response& head, std::string_view piece) {
        EXPECT_EQ(head.header("x-a"), "1");
        got.append(piece);
        return true;
      });
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(got, "abcdef");
  EXPECT_EQ(whole->body, "");

  int pieces = 0;
  auto stopped = c.send({.target = "/watch"},
                        [&](const client::Response&, std::string_view) { return ++pieces < 1; });
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(pieces, 1);
  EXPECT_EQ(stopped->status, 200);
}

TEST(Client, FailuresAreErrorsOfTheirKind) {
  ScriptedServer silent([](int c) {
    ScriptedServer::readHead(c);
    std::this_thread::sleep_for(1s);
  });
  client::Client slow(urlOf(silent), {.ioTimeout = 100ms});
  auto r = slow.send({.target = "/"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, client::Failure::Transfer);
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;

  ScriptedServer big([](int c) {
    ScriptedServer::readHead(c);
    ScriptedServer::write(c,
                          "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'));
  });
  client::Client limited(urlOf(big), {.bodyLimit = 99});
  auto over = limited.send({.target = "/"});
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message.find("longer than 99 bytes"), std::string::npos);

  // A port bound but not listening refuses connections, and stays taken while the socket is
  // open: a port merely closed could be bound again by a test running beside this one.
  const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(bound, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length), 0);
  client::Client refused(
      *client::parseUrl("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port))), {});
  auto none = refused.send({.target = "/"});
  ::close(bound);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, client::Failure::Connect);
  EXPECT_TRUE(client::retryable(none.error()));
  EXPECT_FALSE(client::retryable(client::Error{"", client::Failure::TlsVerify}));
}

}  // namespace
