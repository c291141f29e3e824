/*
 * Reads the endpoint list, and makes and ends the etcd backend; the public methods mostly forward
 * to the shared Impl. Requests, the watch and the freshness check get separate clients because
 * their timeouts differ. Ending sets the stopping flag, wakes whoever waits, interrupts the
 * clients and then joins the threads.
 */
#include "store/etcd/etcd_backend.h"

#include "store/etcd/backend_impl.h"

namespace etcd {
namespace {

// An idle watch gets no byte for as long as etcd sends no progress notification; after this
// it is opened again (which also finds a connection that died without a word).
constexpr std::chrono::milliseconds kWatchSilence{30'000};
// The freshness check's longest wait for its answer.
constexpr std::chrono::milliseconds kCheckTimeout{1000};

}  // namespace

// One bad item fails the whole list. An empty text, a doubled comma and a trailing comma each
// yield an empty item and are refused.
error::Result<std::vector<client::Url>> parseEndpoints(std::string_view text) {
  std::vector<client::Url> out;
  while (true) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) return error::fail(error::Kind::Invalid, "an empty endpoint in the list");
    auto url = client::parseUrl(item);
    if (!url) {
      std::string message(1, '"');  // built in steps: g++ 12 warns falsely on "..." + string
      message.append(item).append("\": ").append(url.error().message);
      return error::fail(error::Kind::Invalid, std::move(message));
    }
    out.push_back(std::move(*url));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// The members after settings are built from it, not from s, which has been moved from; settings
// must therefore stay declared first. Without a manifest path, file stays null.
EtcdBackend::Impl::Impl(Settings s)
    : settings(std::move(s)),
      layout(settings.prefix, settings.historyKeep),
      writes(settings.endpoints, settings.requestTimeout),
      reads(settings.endpoints, settings.requestTimeout),
      watches(settings.endpoints, kWatchSilence),
      checks(settings.endpoints, kCheckTimeout) {
  if (!settings.manifestPath.empty()) file = store::fileBackend(settings.manifestPath);
}

bool EtcdBackend::Impl::pause(std::chrono::milliseconds d) {
  const auto deadline = Clock::now() + d;
  locking::MutexLock lock(mu);
  // The deadline is fixed before the loop, so a wake-up for another reason waits only for the time
  // that remains.
  while (!stopping && changed.waitUntil(mu, deadline)) {
  }
  return !stopping;
}

void EtcdBackend::Impl::close() {
  {
    // The lock ends with this block: a thread that needs mu to see stopping could not finish if mu
    // were held during the joins.
    locking::MutexLock lock(mu);
    stopping = true;
  }
  changed.notifyAll();
  watches.interrupt();
  reads.interrupt();
  checks.interrupt();
  // A thread never started or already joined is not joinable, which lets the destructor call this
  // again after an explicit close.
  if (checker.joinable()) checker.join();
  if (follower.joinable()) follower.join();
  if (mirror.joinable()) mirror.join();
}
EtcdBackend::EtcdBackend(Settings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
// Destroying a std::thread that is still joinable ends the program, so the threads are joined
// before Impl goes.
EtcdBackend::~EtcdBackend() { impl_->close(); }

error::Result<store::Opened> EtcdBackend::open(std::shared_ptr<const store::Snapshot> initial,
                                               store::Current current) {
  return impl_->open(std::move(initial), std::move(current));
}

store::Persisted EtcdBackend::persist(const store::Snapshot& next,
                                      const store::Snapshot& previous) {
  auto written = impl_->persist(next, previous);
  // Runs only after a successful write, so a failed one leaves textKeeper_ with the states written
  // before.
  if (written) textKeeper_.keepNew(next, &previous);
  return written;
}

void EtcdBackend::close() { impl_->close(); }
double EtcdBackend::staleness() const { return impl_->staleness(); }
std::string EtcdBackend::staleReason() const { return impl_->staleReason(); }
const Settings& EtcdBackend::settings() const { return impl_->settings; }

}  // namespace etcd
