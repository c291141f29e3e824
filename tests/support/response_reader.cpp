#include "response_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace support {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string RawResponse::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? "" : it->second;
}

bool RawResponse::has(std::string_view name) const { return headers.contains(lower(name)); }

ResponseReader::Head ResponseReader::readHead(std::string& buffer, bool headRequest) {
  *this = ResponseReader();
  const size_t end = buffer.find("\r\n\r\n");
  if (end == std::string::npos) return Head::Incomplete;
  std::string_view block(buffer.data(), end);
  size_t lineEnd = block.find("\r\n");
  std::string_view statusLine = block.substr(0, lineEnd);
  if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12) return Head::Malformed;
  std::from_chars(statusLine.data() + 9, statusLine.data() + 12, response_.status);
  if (statusLine.size() > 13) response_.reason = statusLine.substr(13);
  while (lineEnd != std::string_view::npos) {
    block.remove_prefix(lineEnd + 2);
    lineEnd = block.find("\r\n");
    std::string_view line = block.substr(0, lineEnd);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Head::Malformed;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    response_.headers.emplace(lower(line.substr(0, colon)), std::string(value));
  }
  buffer.erase(0, end + 4);
  const int status = response_.status;
  if (headRequest || status < 200 || status == 204 || status == 304) {
    ended_ = true;
    return Head::Read;
  }
  if (lower(response_.header("transfer-encoding")).find("chunked") != std::string::npos) {
    chunked_ = true;
  } else if (response_.has("content-length")) {
    const std::string length = response_.header("content-length");
    size_t n = 0;
    std::from_chars(length.data(), length.data() + length.size(), n);
    remaining_ = n;
    ended_ = n == 0;
  }
  return Head::Read;
}

void ResponseReader::takeBody(std::string& buffer, std::string& out) {
  if (ended_) return;  // what follows belongs to the next answer
  if (!chunked_) {
    size_t n = remaining_ ? std::min(*remaining_, buffer.size()) : buffer.size();
    out.append(buffer, 0, n);
    buffer.erase(0, n);
    if (remaining_) {
      *remaining_ -= n;
      if (*remaining_ == 0) ended_ = true;
    }
    return;
  }
  while (!ended_) {
    if (inChunk_) {
      size_t n = std::min(*remaining_, buffer.size());
      out.append(buffer, 0, n);
      buffer.erase(0, n);
      *remaining_ -= n;
      if (*remaining_ > 0) return;
      inChunk_ = false;
      continue;
    }
    // Between chunks: the line end of the last one, then the next size line.
    size_t line = buffer.find("\r\n");
    if (line == std::string::npos) return;
    if (line == 0) {
      buffer.erase(0, 2);
      continue;
    }
    size_t size = 0;
    auto [ptr, ec] = std::from_chars(buffer.data(), buffer.data() + line, size, 16);
    if (ec != std::errc()) {
      ended_ = true;  // framing broken: nothing more is readable
      return;
    }
    buffer.erase(0, line + 2);
    if (size == 0) {
      ended_ = true;  // trailers, if any, are not read
      return;
    }
    remaining_ = size;
    inChunk_ = true;
  }
}

bool ResponseReader::closed() {
  if (ended_) return false;
  ended_ = true;
  return framed();
}

}  // namespace support
