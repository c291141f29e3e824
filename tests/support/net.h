// Loopback ports for tests.
#pragma once

namespace support {

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();

// True when something accepts TCP connections on 127.0.0.1:port.
bool accepts(int port);

}  // namespace support
