#include "http/message.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

#include "http/ascii.h"
#include "locking/mutex.h"

namespace http {
namespace {

using codec::hexValue;
using detail::iequals;

// Decodes the query-form character at s[i] ('+' a blank, %XX a byte) into c and moves i past
// it. False on a malformed escape.
bool nextQueryChar(std::string_view s, size_t& i, char& c) {
  c = s[i++];
  if (c == '+') {
    c = ' ';
  } else if (c == '%') {
    if (i + 1 >= s.size()) return false;
    int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    c = static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Whether s holds anything the query form decodes: most keys and values hold none.
bool plainQueryText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '%' || c == '+'; });
}

// Appends the query-form decoding of s to out. False on a malformed escape.
bool decodeQueryInto(std::string_view s, std::string& out) {
  if (plainQueryText(s)) {
    out.append(s);
    return true;
  }
  out.reserve(out.size() + s.size());
  for (size_t i = 0; i < s.size();) {
    char c;
    if (!nextQueryChar(s, i, c)) return false;
    out.push_back(c);
  }
  return true;
}

// Whether the query-form decoding of s equals want, without building it. False also when s
// holds a malformed escape.
bool decodedEquals(std::string_view s, std::string_view want) {
  if (plainQueryText(s)) return s == want;
  size_t j = 0;
  for (size_t i = 0; i < s.size(); ++j) {
    char c;
    if (!nextQueryChar(s, i, c) || j >= want.size() || want[j] != c) return false;
  }
  return j == want.size();
}

}  // namespace

std::string_view Request::header(std::string_view name) const {
  for (const HeaderField& f : headers) {
    if (iequals(f.name, name)) return f.value;
  }
  return {};
}

// Pairs are separated by '&'; a pair without '=' has an empty value. A pair whose key or
// value holds a malformed escape is skipped, so a later well-formed one can still answer.
void Request::query(std::span<const std::string_view> keys, std::span<std::string> values) const {
  constexpr size_t kMaxKeys = 16;
  bool found[kMaxKeys] = {};
  const size_t n = std::min({keys.size(), values.size(), kMaxKeys});
  for (size_t i = 0; i < n; ++i) values[i].clear();
  size_t left = n;
  std::string_view rest = rawQuery;
  while (!rest.empty() && left > 0) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    for (size_t i = 0; i < n; ++i) {
      if (found[i] || !decodedEquals(key, keys[i])) continue;
      if (eq != std::string_view::npos && !decodeQueryInto(pair.substr(eq + 1), values[i])) {
        values[i].clear();
        break;  // malformed: skipped
      }
      found[i] = true;
      --left;
      break;  // the keys differ, so no other one matches
    }
  }
}

std::string Request::query(std::string_view key) const {
  std::string value;
  query(std::span(&key, 1), std::span(&value, 1));
  return value;
}

// A '%' that does not start a valid escape is kept as it is.
std::string Request::decodedPath() const {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%' && i + 2 < path.size()) {
      int hi = hexValue(path[i + 1]), lo = hexValue(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::string_view Request::decodedPath(std::string& scratch) const {
  if (path.find('%') == std::string_view::npos) return path;
  scratch = decodedPath();
  return scratch;
}

// Slots past used_ keep their strings' capacity, so a builder reused across requests stops
// allocating once it has seen its largest set of headers.
void Response::set(std::string_view name, std::string_view value) {
  for (size_t i = 0; i < used_; ++i) {
    if (iequals(fields_[i].name, name)) {
      fields_[i].value.assign(value);
      return;
    }
  }
  if (used_ == fields_.size()) fields_.emplace_back();
  Field& f = fields_[used_++];
  f.name.assign(name);
  f.value.assign(value);
}

void Response::erase(std::string_view name) {
  for (size_t i = 0; i < used_; ++i) {
    if (iequals(fields_[i].name, name)) {
      // Move the slot behind the live ones, keeping the order of the rest.
      const auto at = fields_.begin() + static_cast<std::ptrdiff_t>(i);
      std::rotate(at, at + 1, fields_.begin() + static_cast<std::ptrdiff_t>(used_));
      --used_;
      return;
    }
  }
}

std::string_view Response::get(std::string_view name) const {
  for (size_t i = 0; i < used_; ++i) {
    if (iequals(fields_[i].name, name)) return fields_[i].value;
  }
  return {};
}

void Response::error(int code, std::string_view message) {
  status = code;
  set("Content-Type", "text/plain; charset=utf-8");
  set("X-Content-Type-Options", "nosniff");
  erase("Content-Length");
  shared_.reset();
  body.assign(message);
  body.push_back('\n');
}

void Response::share(std::shared_ptr<const void> owner, std::string_view bytes, int file) {
  body.clear();
  shared_ = owner ? std::move(owner) : std::make_shared<int>(0);
  sharedBytes_ = bytes;
  sharedFile_ = file;
}

void Response::clear() {
  status = 200;
  body.clear();
  actor.clear();
  variant = {};
  used_ = 0;
  shared_.reset();
  sharedBytes_ = {};
  deferred_.reset();
}

// Whichever of complete and onCompleted comes second hands the fill to the resumer.
struct Deferred::State {
  locking::Mutex mu;
  Fill fill GUARDED_BY(mu);                         // set by complete
  std::function<void(Fill)> resume GUARDED_BY(mu);  // set by onCompleted
  bool completed GUARDED_BY(mu) = false;
};

void Deferred::complete(Fill fill) const {
  std::function<void(Fill)> resume;
  {
    locking::MutexLock lock(state_->mu);
    if (state_->completed) return;
    state_->completed = true;
    if (!state_->resume) {
      state_->fill = std::move(fill);
      return;
    }
    resume = std::move(state_->resume);
  }
  resume(std::move(fill));
}

Deferred Response::defer() {
  deferred_ = std::make_shared<Deferred::State>();
  Deferred d;
  d.state_ = deferred_;
  return d;
}

void Response::onCompleted(std::function<void(Fill)> resume) {
  std::shared_ptr<Deferred::State> state = std::move(deferred_);
  if (!state) return;
  Fill fill;
  {
    locking::MutexLock lock(state->mu);
    if (!state->completed) {
      state->resume = std::move(resume);
      return;
    }
    fill = std::move(state->fill);
  }
  resume(std::move(fill));
}

void finishDeferred(Response& w) {
  if (!w.deferred()) return;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Fill> ready;
  w.onCompleted([&](Fill fill) {
    std::lock_guard lock(mu);
    ready = std::move(fill);
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return ready.has_value(); });
  if (*ready) (*ready)(w);
}

}  // namespace http
