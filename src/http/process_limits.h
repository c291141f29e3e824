// What the server sets for the whole process before it serves.
#pragma once

namespace http::detail {

// A peer that closes while a body goes out by sendfile would end the process with SIGPIPE
// (socket writes pass MSG_NOSIGNAL; sendfile has no such flag): the write's EPIPE is enough.
void ignoreBrokenPipes();

}  // namespace http::detail
