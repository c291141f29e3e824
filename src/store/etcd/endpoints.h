// etcd's client URLs as one service: a client per endpoint, the current one used until it
// fails, and the whole prefix loaded a page at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "store/etcd/layout.h"
#include "store/etcd/state.h"

namespace etcd {

inline constexpr std::chrono::milliseconds kConnectTimeout{500};
// A load's pages: at most kPageKeys keys; the first kFirstPageKeys (16 of etcd's largest
// values, 1.5 MiB each, fit in the 64 MiB a client reads), each later one as many as a
// quarter of what a client reads holds at the bytes per key read so far. An answer longer
// than a client reads halves the page.
inline constexpr int64_t kPageKeys = 1000;
inline constexpr int64_t kFirstPageKeys = 16;

// A POST of a JSON body to path.
client::Request post(const client::Url& url, std::string_view path, std::string body);

// Clients of every endpoint, used one at a time from one thread: the current one until it
// fails, then the next.
class Endpoints {
 public:
  Endpoints(const std::vector<client::Url>& urls, std::chrono::milliseconds ioTimeout,
            size_t bodyLimit = client::Options{}.bodyLimit)
      : bodyLimit_(bodyLimit) {
    client::Options options;
    options.connectTimeout = kConnectTimeout;
    options.ioTimeout = ioTimeout;
    options.bodyLimit = bodyLimit;
    for (const auto& url : urls) clients_.push_back(std::make_unique<client::Client>(url, options));
  }
  // The longest answer body a client reads.
  size_t bodyLimit() const { return bodyLimit_; }

  client::Client& current() { return *clients_[at_]; }
  void moveOn() { at_ = (at_ + 1) % clients_.size(); }  // by the thread that sends
  void interrupt() {
    for (auto& c : clients_) c->interrupt();
  }
  // Gives up on the current request (from any thread).
  void cancel() { current().cancel(); }

  // Why no answer came; unknown when the request went out and may have been acted on.
  struct Failure {
    std::string why;
    bool unknown = false;
    bool tooLong = false;  // the answer was longer than a client reads
  };

  // The body of the answer to a POST of body to path (an error answer's too), or why none
  // came. Moves on to the next endpoint when one cannot be reached, and after any failure
  // when the request may be repeated (it changes nothing, or nothing more when repeated).
  std::expected<std::string, Failure> send(std::string_view path, const std::string& body,
                                           bool repeatable);

 private:
  size_t bodyLimit_;
  std::vector<std::unique_ptr<client::Client>> clients_;
  std::atomic<size_t> at_{0};  // read by cancel from any thread
};

// The mod revision of each key.
using ModMap = std::map<std::string, int64_t, std::less<>>;

// The whole prefix at one revision, a page at a time.
struct Loaded {
  uint64_t pages = 0;    // answers read
  uint64_t refused = 0;  // answers too long for a page
  KeyMap keys;
  ModMap mods;
  int64_t revision = 0;  // of the answer
  int64_t manifestMod = 0;
};

std::expected<Loaded, std::string> loadAll(Endpoints& endpoints, const Layout& layout);

}  // namespace etcd
