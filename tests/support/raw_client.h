// An HTTP/1.1 client over a raw loopback socket, for tests that must control every byte sent
// and see every byte received: one keep-alive connection, answers read one at a time. Every
// wait is bounded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "response_reader.h"

namespace support {

inline constexpr int kWaitMs = 5000;  // bound of every single wait

// A connection to host:port, 127.0.0.1 by default (TCP_NODELAY set).
class RawClient {
 public:
  explicit RawClient(int port, const std::string& host = "127.0.0.1");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends all of bytes; false when the connection failed first.
  bool send(std::string_view bytes);
  void shutdownWrite();

  // Reads exactly n bytes; fewer when the peer closed or a wait ran out.
  std::string readExactly(size_t n);
  // Reads one answer within timeoutMs, past any 100 Continue. An answer to HEAD (head) and
  // 1xx, 204 and 304 answers have no body; others have Content-Length bytes, a chunked body
  // (trailers skipped), or everything up to the close when they state no length. None when the
  // connection closed first, the time ran out or the head is malformed.
  std::optional<RawResponse> read(bool head = false, int timeoutMs = 10000);

  // True when the server closes the connection (end of stream or reset) within timeoutMs;
  // what it sends meanwhile is dropped.
  bool closedByPeer(int timeoutMs = 3000);
  // Whether the peer ends its side in order (a FIN, not a reset) without sending anything
  // more. A server that closes with unread input makes the kernel send a reset instead.
  bool endedInOrder();
  // Acts as a client still sending its request after the answer: sends some more bytes, ends
  // its own side and waits (bounded) for the connection to end. True when it ended without a
  // reset, which is what a server that reads and drops late input gives.
  bool endsWithoutResetAfterMoreInput();

  // Whatever arrived and was not consumed yet.
  const std::string& pending() const { return buffer_; }
  void appendReceived(std::string_view bytes) { buffer_.append(bytes); }

 private:
  // Receives more bytes within timeoutMs; false on close, error or time-out.
  bool fill(int timeoutMs = kWaitMs);

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace support
