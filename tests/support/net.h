// Loopback ports and raw sockets for tests and benchmarks, for clients that misbehave.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// A TCP port on 127.0.0.1 that nothing listens on, claimed for this process's lifetime: no
// other test process is handed it, and no outgoing connection can take it before it is bound.
int freeLoopbackPort();

// A socket listening on a free port of 127.0.0.1, and its port; -1 (port 0) on failure.
int listenLoopback(int& port, int backlog = 16);

// True when something accepts TCP connections on 127.0.0.1:port.
bool accepts(int port);

// A socket connected (or, when not blocking, connecting) to 127.0.0.1:port; -1 on failure.
int dial(int port, bool blocking = true);
// A blocking socket connected to host:port (an IPv4 address); -1 on failure.
int dial(const std::string& host, int port);
// Sends all of bytes; false when the connection failed first.
bool sendAll(int fd, std::string_view bytes);
// Whether the other end of a loopback IPv4 connection has accepted it and read everything
// sent so far (its socket's receive queue in /proc/net/tcp is empty).
bool peerHasRead(int fd);

struct Drained {
  std::string bytes;
  bool closed = false;  // end of stream or reset within the time
};
// Reads until the peer closes or timeoutMs pass.
Drained drain(int fd, int timeoutMs = 5000);

// The sockets a process holds (a listening one included).
size_t openSockets(int pid);

// Lets this process (and the programs it starts, which inherit the limit) hold n
// descriptors, raising the hard limit too when it must (which root may).
bool allowDescriptors(unsigned long n);

}  // namespace support
