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

}  // namespace

AccessLog::AccessLog(int fd) : fd_(fd), writer_([this] { run(); }) {}

AccessLog::~AccessLog() {
  {
    locking::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notifyOne();
  writer_.join();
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
  out += "}\n";
}

void AccessLog::record(const http::Exchange& e) {
  thread_local std::string line;
  line.clear();
  format(line, e, std::chrono::system_clock::now());
  bool wake = false;
  {
    locking::MutexLock lock(mu_);
    if (queued_.size() + line.size() > kQueueLimit) {
      ++dropped_;
      return;
    }
    queued_ += line;
    wake = queued_.size() >= kWakeAt && queued_.size() - line.size() < kWakeAt;
  }
  if (wake) wake_.notifyOne();
}

void AccessLog::run() {
  std::string writing;
  bool failed = false;  // the output is gone; lines are dropped from then on
  mu_.lock();
  for (;;) {
    const auto tick = std::chrono::steady_clock::now() + kTick;
    while (!stopping_ && queued_.size() < kWakeAt && wake_.waitUntil(mu_, tick)) {
    }
    bool last = stopping_;
    uint64_t dropped = dropped_;
    dropped_ = 0;
    writing.swap(queued_);
    mu_.unlock();
    if (!writing.empty() && !failed) failed = !writeAll(fd_, writing);
    if (dropped > 0)
      std::fprintf(stderr, "access log: %llu lines dropped\n",
                   static_cast<unsigned long long>(dropped));
    writing.clear();
    if (writing.capacity() > 4 * kWakeAt) std::string().swap(writing);
    mu_.lock();
    if (last && queued_.empty()) break;
  }
  mu_.unlock();
}

}  // namespace ops
