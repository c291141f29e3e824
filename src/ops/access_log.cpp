#include "ops/access_log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "codec/utc_second.h"
#include "json/writer.h"

namespace ops {
namespace {

constexpr size_t kWakeAt = 64 * 1024;  // queued bytes that wake the writer before its tick
constexpr auto kTick = std::chrono::milliseconds(100);

// Room for a line's text besides its seven strings: the names, the punctuation, the time
// and three numbers of at most 20 digits.
constexpr size_t kFixedRoom = 256;

template <size_t N>
char* put(char* w, const char (&literal)[N]) {
  std::memcpy(w, literal, N - 1);
  return w + N - 1;
}

char* putNumber(char* w, uint64_t n) { return std::to_chars(w, w + 20, n).ptr; }

// "2026-01-02T03:04:05.678Z"; the part up to the seconds formatted once a second per thread.
char* putTime(char* w, std::chrono::system_clock::time_point t) {
  auto sinceEpoch = t.time_since_epoch();
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  const std::string_view second = codec::textOfSecond<32>(
      static_cast<std::time_t>(whole.count()), [](const std::tm& tm, char* text, size_t n) {
        return std::strftime(text, n, "%Y-%m-%dT%H:%M:%S", &tm);
      });
  std::memcpy(w, second.data(), second.size());
  w += second.size();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - whole).count();
  *w++ = '.';
  *w++ = static_cast<char>('0' + ms / 100);
  *w++ = static_cast<char>('0' + ms / 10 % 10);
  *w++ = static_cast<char>('0' + ms % 10);
  *w++ = 'Z';
  return w;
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

// The line is written through a pointer into room reserved once for its longest form.
void AccessLog::format(std::string& out, const http::Exchange& e,
                       std::chrono::system_clock::time_point t) {
  const size_t room = kFixedRoom + json::maxQuoted(e.peer.size()) +
                      json::maxQuoted(e.method.size()) + json::maxQuoted(e.path.size()) +
                      json::maxQuoted(e.query.size()) + json::maxQuoted(e.userAgent.size()) +
                      json::maxQuoted(e.variant.size()) + json::maxQuoted(e.actor.size());
  const size_t old = out.size();
  out.resize_and_overwrite(old + room, [&](char* start, size_t) {
    char* w = put(start + old, "{\"time\":\"");
    w = putTime(w, t);
    w = put(w, "\",\"remote\":");
    w = json::putString(w, e.peer);
    w = put(w, ",\"method\":");
    w = json::putString(w, e.method);
    w = put(w, ",\"path\":");
    w = json::putString(w, e.path);
    w = put(w, ",\"query\":");
    w = json::putString(w, e.query);
    w = put(w, ",\"status\":");
    w = putNumber(w, static_cast<uint64_t>(e.status));
    w = put(w, ",\"bytes\":");
    w = putNumber(w, e.bodyBytes);
    w = put(w, ",\"duration_us\":");
    w = putNumber(w,
                  static_cast<uint64_t>(
                      std::chrono::duration_cast<std::chrono::microseconds>(e.duration).count()));
    w = put(w, ",\"user_agent\":");
    w = json::putString(w, e.userAgent);
    if (!e.variant.empty()) {
      w = put(w, ",\"variant\":");
      w = json::putString(w, e.variant);
    }
    if (!e.actor.empty()) {
      w = put(w, ",\"actor\":");
      w = json::putString(w, e.actor);
    }
    w = put(w, "}\n");
    return static_cast<size_t>(w - start);
  });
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
  // Each buffer's lines are swapped with the writer's spare for it, written, and the spare
  // kept: each thread's two strings keep their capacity and stay its own, so no line waits
  // for memory.
  std::vector<std::string> spares;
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
    spares.resize(buffers.size());
    uint64_t dropped = 0;
    for (size_t i = 0; i < buffers.size(); ++i) {
      Buffer* b = buffers[i];
      std::string& writing = spares[i];
      {
        locking::MutexLock lock(b->mu);
        writing.swap(b->lines);
        dropped += b->dropped;
        b->dropped = 0;
      }
      if (!writing.empty() && !failed) failed = !writeAll(fd_, writing);
      writing.clear();
    }
    if (dropped > 0)
      std::fprintf(stderr, "access log: %llu lines dropped\n",
                   static_cast<unsigned long long>(dropped));
  }
}

}  // namespace ops
