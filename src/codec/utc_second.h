// Text made from a UTC calendar second, formatted once a second per thread: the Date header
// and the access log's time stamps ask for it on every request.
#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

namespace codec {

// The text that format(tm, out, capacity) writes (returning its length) for the UTC fields
// of second. It is kept per thread and per format (each lambda its own) and made again only
// when the second changes.
template <size_t Capacity, class Format>
std::string_view textOfSecond(std::time_t second, Format format) {
  thread_local std::time_t formattedAt = -1;
  thread_local char text[Capacity];
  thread_local size_t size = 0;
  if (second != formattedAt) {
    std::tm tm{};
    gmtime_r(&second, &tm);
    size = format(tm, text, Capacity);
    formattedAt = second;
  }
  return {text, size};
}

}  // namespace codec
