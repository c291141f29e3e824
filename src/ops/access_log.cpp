#include "ops/access_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "codec/utc_second.h"
#include "json/writer.h"
#include "ops/exposition.h"

namespace ops {
namespace {

constexpr size_t kWakeAt = 64 * 1024;  // queued bytes that wake the writer before its tick
constexpr auto kTick = std::chrono::milliseconds(100);

// "2026-01-02T03:04:05.678Z"; the part up to the seconds formatted once a second per thread.
void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
  auto sinceEpoch = t.time_since_epoch();
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  out += codec::textOfSecond<32>(static_cast<std::time_t>(whole.count()),
                                 [](const std::tm& tm, char* text, size_t n) {
                                   return std::strftime(text, n, "%Y-%m-%dT%H:%M:%S", &tm);
                                 });
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - whole).count();
  out += '.';
  out += static_cast<char>('0' + ms / 100);
  out += static_cast<char>('0' + ms / 10 % 10);
  out += static_cast<char>('0' + ms % 10);
  out += 'Z';
}

// Writes all of data to fd; false when the output fails.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::atomic<uint64_t> logsMade{0};

}  // namespace

AccessLog::AccessLog(int fd) : fd_(fd), id_(++logsMade), writer_([this] { run(); }) {}

AccessLog::~AccessLog() {
  {
    locking::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notifyOne();
  writer_.join();
}

AccessLog::Buffer& AccessLog::buffer() {
  struct Cached {
    uint64_t log = 0;
    Buffer* buffer = nullptr;
  };
  thread_local Cached cached;
  if (cached.log != id_) {
    auto made = std::make_unique<Buffer>();
    cached = {id_, made.get()};
    locking::MutexLock lock(mu_);
    buffers_.push_back(std::move(made));
  }
  return *cached.buffer;
}

void AccessLog::format(std::string& out, const http::Exchange& e,
                       std::chrono::system_clock::time_point t) {
  out += "{\"time\":\"";
  appendTime(out, t);
  out += "\",\"remote\":";
  json::appendString(out, e.peer);
  out += ",\"method\":";
  json::appendString(out, e.method);
  out += ",\"path\":";
  json::appendString(out, e.path);
  out += ",\"query\":";
  json::appendString(out, e.query);
  out += ",\"status\":";
  appendNumber(out, static_cast<uint64_t>(e.status));
  out += ",\"bytes\":";
  appendNumber(out, e.bodyBytes);
  out += ",\"duration_us\":";
  appendNumber(out, static_cast<uint64_t>(
                        std::chrono::duration_cast<std::chrono::microseconds>(e.duration).count()));
  out += ",\"user_agent\":";
  json::appendString(out, e.userAgent);
  if (!e.variant.empty()) {
    out += ",\"variant\":";
    json::appendString(out, e.variant);
  }
  if (!e.actor.empty()) {
    out += ",\"actor\":";
    json::appendString(out, e.actor);
  }
  out += "}\n";
}

void AccessLog::record(const http::Exchange& e) {
  Buffer& b = buffer();
  const auto now = std::chrono::system_clock::now();
  size_t before;
  size_t after;
  {
    locking::MutexLock lock(b.mu);
    before = b.lines.size();
    format(b.lines, e, now);
    after = b.lines.size();
    if (after > kQueueLimit) {
      b.lines.resize(before);
      ++b.dropped;
      return;
    }
  }
  if (before < kWakeAt && after >= kWakeAt && !wakeAsked_.exchange(true)) wake_.notifyOne();
}

void AccessLog::run() {
  std::string writing;
  std::vector<Buffer*> buffers;
  bool failed = false;  // the output is gone; lines are dropped from then on
  for (bool last = false; !last;) {
    {
      locking::MutexLock lock(mu_);
      const auto tick = std::chrono::steady_clock::now() + kTick;
      while (!stopping_ && !wakeAsked_.load() && wake_.waitUntil(mu_, tick)) {
      }
      last = stopping_;
      buffers.clear();
      for (const auto& b : buffers_) buffers.push_back(b.get());
    }
    wakeAsked_.store(false);
    uint64_t dropped = 0;
    // Each buffer is swapped with the one just written, so both keep their capacity.
    for (Buffer* b : buffers) {
      {
        locking::MutexLock lock(b->mu);
        writing.swap(b->lines);
        dropped += b->dropped;
        b->dropped = 0;
      }
      if (!writing.empty() && !failed) failed = !writeAll(fd_, writing);
      writing.clear();
      if (writing.capacity() > 4 * kWakeAt) std::string().swap(writing);
    }
    if (dropped > 0)
      std::fprintf(stderr, "access log: %llu lines dropped\n",
                   static_cast<unsigned long long>(dropped));
  }
}

}  // namespace ops
