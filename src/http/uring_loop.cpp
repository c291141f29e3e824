#include "http/uring_loop.h"

#include <fcntl.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <string_view>
#include <utility>

#include "error/error.h"
#include "http/session.h"
#include "locking/mutex.h"
#include "logging/log.h"

namespace http::detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kRingEntries = 4096;
constexpr size_t kBatch = 256;  // completions taken from the ring at once
// Entries of a ring's table of registered sockets (fewer when RLIMIT_NOFILE is lower); a
// connection whose slot lies past it uses its plain descriptor.
constexpr unsigned kFixedFiles = 4096;

// What a completion finishes; with the connection's slot and generation it makes the
// submission's user data, so that a completion for a connection gone is recognised.
enum class Op : uint8_t { Inbox, Read, Write, Writable, Cancel, Table };

uint64_t tagOf(Op op, uint32_t slot, uint32_t generation) {
  return (static_cast<uint64_t>(op) << 56) | (static_cast<uint64_t>(generation & 0xffffff) << 32) |
         slot;
}

std::string errnoText(std::string_view call, int e) {
  return std::string(call) + ": " + error::lowerFirst(std::strerror(e));
}

}  // namespace

class UringConnection;

// One serving thread's ring, its connections and their deadlines. Everything but post() runs
// on that thread.
class UringLoop {
 public:
  UringLoop(const Router& router, ConnectionHub& hub);
  ~UringLoop();
  UringLoop(const UringLoop&) = delete;
  UringLoop& operator=(const UringLoop&) = delete;

  // "" once the ring and the wake-up descriptor are set up, else why not.
  std::string open();
  void run();
  // Runs f on the loop's thread, in the order posted; from any thread.
  void post(std::function<void()> f);
  // Serves the accepted socket fd on the loop's thread; from any thread. A socket the loop
  // never took is closed when it goes.
  void adopt(int fd);

  // For the connections.
  io_uring_sqe* sqe();
  // The clock as read once per turn, after the wait: deadlines set in a turn count from it.
  Clock::time_point now() const { return now_; }
  void arm(Clock::time_point at, uint32_t slot, uint32_t generation);
  // Puts fd in slot's entry of the ring's file table, so that operations on it skip the
  // descriptor look-up (IOSQE_FIXED_FILE with the slot); false when the ring has no table
  // or the slot lies past it. The entry takes effect for the submissions after this one.
  bool registerFile(uint32_t slot, int fd);
  // Empties slot's entry; the socket closes once this and the operations on it are done.
  void unregisterFile(uint32_t slot);
  void cancel(uint64_t tag) {
    io_uring_sqe* s = sqe();
    io_uring_prep_cancel64(s, tag, 0);
    io_uring_sqe_set_data64(s, tagOf(Op::Cancel, 0, 0));
  }
  // The connection in slot is closed and has nothing in flight: it goes at the end of the
  // turn.
  void release(uint32_t slot) { released_.push_back(slot); }
  UringConnection* find(uint32_t slot, uint32_t generation);

  const Router& router_;
  ConnectionHub& hub_;
  bool stopped_ = false;

 private:
  friend class UringLoops;
  struct Deadline {
    Clock::time_point at;
    uint32_t slot, generation;
    bool operator>(const Deadline& o) const { return at > o.at; }
  };
  // Drops the deadlines of connections gone and those superseded by a sooner one.
  void pruneTimers();

  void start(int fd);
  void drainAll();
  void wake() REQUIRES(mu_);
  void armInbox();
  void onInbox();
  void wait();
  // Handles every completion the ring holds.
  void reap();
  void complete(uint64_t tag, int res);
  void expire();
  void freeReleased();
  // Closes every connection, cancels what is in flight and waits (bounded) for it, so that
  // no operation outlives the buffers it reads into.
  void quiesce();

  io_uring ring_{};
  bool ringOpen_ = false;
  bool disabled_ = false;  // created disabled: enabled by the thread that submits
  int wakeFd_ = -1;
  uint64_t wakeValue_ = 0;
  bool inboxArmed_ = false;
  locking::Mutex mu_;
  std::vector<std::function<void()>> inbox_ GUARDED_BY(mu_);
  std::vector<int> sockets_ GUARDED_BY(mu_);  // handed over, not yet started
  bool signalled_ GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> running_;
  std::vector<int> starting_;

  std::vector<std::unique_ptr<UringConnection>> conns_;
  std::vector<uint32_t> generations_;
  std::vector<uint32_t> free_;
  std::vector<uint32_t> released_;
  size_t live_ = 0;  // connections in conns_
  // A min-heap on the time (std::greater); entries that no longer count stay until popped
  // or pruned.
  std::vector<Deadline> timers_;
  Clock::time_point now_ = Clock::now();
  // What the file-table updates read when submitted: slot i's socket (-1 once closed), and
  // -1 for emptying. Sized once, so that the addresses hold until the ring takes them.
  std::vector<int> fixedFds_;
};

// A session on a ring: its reads and writes are submissions of the loop's ring, its
// deadlines the loop's. It stays in its slot until closed with nothing in flight.
class UringConnection final : public Session {
 public:
  UringConnection(UringLoop& loop, uint32_t slot, uint32_t generation, int fd)
      : Session(fd, loop.router_, loop.hub_),
        loop_(loop),
        slot_(slot),
        generation_(generation),
        fd_(fd) {}

  ~UringConnection() override {
    if (fd_ >= 0) ::close(fd_);
  }

  uint32_t generation() const { return generation_; }

  void start() {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // sendfile must never block the thread; the ring's own reads and writes wait anyway.
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    fixed_ = loop_.registerFile(slot_, fd_);
    begin();
  }

  // Completions, with the result of the submission (bytes, or -errno).
  void completed(Op op, int res) {
    if (op == Op::Read) {
      readBusy_ = false;
      if (res == -EAGAIN || res == -EINTR) {
        if (!closed()) readSome(room_);
      } else {
        readDone(res > 0, res > 0 ? static_cast<size_t>(res) : 0);
      }
    } else {
      writeBusy_ = false;
      if (op == Op::Writable) {
        writableDone(res >= 0 || res == -EINTR);
      } else if (res == -EAGAIN || res == -EINTR) {
        if (!closed()) writeSome(parts_[0], parts_[1]);
      } else {
        writeDone(res > 0, res > 0 ? static_cast<size_t>(res) : 0);
      }
    }
    settle();
  }

  // A deadline armed at `at` has come.
  void deadline(Clock::time_point at) {
    if (at == armedAt()) wakeUp();  // else superseded by a sooner one
    settle();
  }

  void resume(Fill fill) {
    resumeDeferred(std::move(fill));
    settle();
  }

 private:
  uint64_t tag(Op op) const { return tagOf(op, slot_, generation_); }
  Clock::time_point now() const override { return loop_.now(); }
  // The socket as the ring's operations name it: its entry in the ring's file table, or
  // the descriptor.
  int file() const { return fixed_ ? static_cast<int>(slot_) : fd_; }
  void named(io_uring_sqe* s) const {
    if (fixed_) s->flags |= IOSQE_FIXED_FILE;
  }

  // A closed connection goes once nothing of it is in flight.
  void settle() {
    if (closed() && !readBusy_ && !writeBusy_ && !released_) {
      released_ = true;
      loop_.release(slot_);
    }
  }

  void readSome(std::span<char> room) override {
    room_ = room;
    io_uring_sqe* s = loop_.sqe();
    io_uring_prep_recv(s, file(), room.data(), room.size(), 0);
    named(s);
    // Past the first request the next one has rarely arrived yet: the ring waits for the
    // socket to be readable before it tries, rather than trying once in vain.
    if (!firstRead_) s->ioprio |= IORING_RECVSEND_POLL_FIRST;
    firstRead_ = false;
    io_uring_sqe_set_data64(s, tag(Op::Read));
    readBusy_ = true;
  }

  void writeSome(std::string_view a, std::string_view b) override {
    parts_ = {a, b};
    io_uring_sqe* s = loop_.sqe();
    if (a.empty() || b.empty()) {
      std::string_view part = a.empty() ? b : a;
      io_uring_prep_send(s, file(), part.data(), part.size(), MSG_NOSIGNAL);
    } else {
      iov_[0] = {const_cast<char*>(a.data()), a.size()};
      iov_[1] = {const_cast<char*>(b.data()), b.size()};
      msg_ = {};
      msg_.msg_iov = iov_.data();
      msg_.msg_iovlen = iov_.size();
      io_uring_prep_sendmsg(s, file(), &msg_, MSG_NOSIGNAL);
    }
    named(s);
    writeOp_ = Op::Write;
    io_uring_sqe_set_data64(s, tag(writeOp_));
    writeBusy_ = true;
  }

  void awaitWritable() override {
    io_uring_sqe* s = loop_.sqe();
    io_uring_prep_poll_add(s, file(), POLLOUT);
    named(s);
    writeOp_ = Op::Writable;
    io_uring_sqe_set_data64(s, tag(writeOp_));
    writeBusy_ = true;
  }

  void armWakeUp(Clock::time_point at) override { loop_.arm(at, slot_, generation_); }

  // The completion, on any thread, posts the fill to this loop, which finds the connection
  // by its slot and generation (a connection gone is not found).
  void awaitDeferred() override {
    res_.onCompleted([loop = &loop_, slot = slot_, generation = generation_,
                      gate = hub_.deferredGate](Fill fill) {
      locking::MutexLock lock(gate->mu);
      if (!gate->open) return;
      loop->post([loop, slot, generation, fill = std::move(fill)]() mutable {
        if (UringConnection* c = loop->find(slot, generation)) c->resume(std::move(fill));
      });
    });
  }

  // What is in flight is cancelled; the socket itself goes once those operations have
  // let go of it.
  void closeSocket() override {
    if (readBusy_) loop_.cancel(tag(Op::Read));
    if (writeBusy_) loop_.cancel(tag(writeOp_));
    if (fixed_) loop_.unregisterFile(slot_);
    ::close(fd_);
    fd_ = -1;
    settle();
  }

  UringLoop& loop_;
  const uint32_t slot_, generation_;
  int fd_;
  std::span<char> room_;
  std::array<std::string_view, 2> parts_;
  std::array<iovec, 2> iov_{};
  msghdr msg_{};
  Op writeOp_ = Op::Write;
  bool readBusy_ = false;
  bool writeBusy_ = false;
  bool released_ = false;
  bool firstRead_ = true;
  bool fixed_ = false;  // the socket is in the ring's file table, at slot_
};

// --- the loop ------------------------------------------------------------------------------

// (Defined where UringConnection is complete, as the members' clean-up needs it.)
UringLoop::UringLoop(const Router& router, ConnectionHub& hub) : router_(router), hub_(hub) {}

std::string UringLoop::open() {
  // One thread submits, and completions' work runs when it waits: no interrupts of the
  // serving thread by the kernel's task work. Older kernels lack these flags: then plain.
  io_uring_params params{};
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_R_DISABLED;
  int rc = io_uring_queue_init_params(kRingEntries, &ring_, &params);
  if (rc == -EINVAL) {
    params = {};
    rc = io_uring_queue_init_params(kRingEntries, &ring_, &params);
  }
  if (rc < 0) return errnoText("io_uring_setup", -rc);
  ringOpen_ = true;
  disabled_ = (params.flags & IORING_SETUP_R_DISABLED) != 0;
  if (!(params.features & IORING_FEAT_EXT_ARG) || !(params.features & IORING_FEAT_NODROP)) {
    return "io_uring: the kernel lacks waits with a timeout or completions kept on overflow";
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) return errnoText("eventfd", errno);
  // Optional: without a table each operation looks the descriptor up. The kernel bounds
  // the table by RLIMIT_NOFILE.
  unsigned files = kFixedFiles;
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < files) {
    files = static_cast<unsigned>(limit.rlim_cur);
  }
  if (files > 0 && io_uring_register_files_sparse(&ring_, files) == 0) {
    fixedFds_.assign(files + 1, -1);  // the last one stays -1
  }
  return "";
}

// Whatever ran has ended in run(): no operation is in flight any more.
UringLoop::~UringLoop() {
  if (ringOpen_) io_uring_queue_exit(&ring_);
  conns_.clear();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  std::vector<int> left;
  {
    locking::MutexLock lock(mu_);
    left.swap(sockets_);
  }
  for (int fd : left) {
    ::close(fd);
    hub_.closedSinceTrim.fetch_add(1, std::memory_order_relaxed);
    hub_.open.fetch_sub(1);
  }
}

// On the loop's thread, the only one that may submit to its ring.
void UringLoop::quiesce() {
  stopped_ = true;
  for (auto& c : conns_) {
    if (c) c->close();
  }
  if (inboxArmed_) cancel(tagOf(Op::Inbox, 0, 0));
  auto busy = [this] {
    if (inboxArmed_) return true;
    for (auto& c : conns_) {
      if (c) return true;
    }
    return false;
  };
  freeReleased();
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (busy() && Clock::now() < until) {
    __kernel_timespec ts{0, 50'000'000};
    io_uring_cqe* cqe = nullptr;
    io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &ts, nullptr);
    reap();
    freeReleased();
  }
}

void UringLoop::reap() {
  std::array<io_uring_cqe*, kBatch> cqes;
  std::array<std::pair<uint64_t, int>, kBatch> done;
  for (;;) {
    unsigned n = io_uring_peek_batch_cqe(&ring_, cqes.data(), cqes.size());
    if (n == 0) return;
    // Copied out and given back first: a completion's work may submit, and so post more.
    for (unsigned i = 0; i < n; ++i) done[i] = {cqes[i]->user_data, cqes[i]->res};
    io_uring_cq_advance(&ring_, n);
    for (unsigned i = 0; i < n; ++i) complete(done[i].first, done[i].second);
    if (n < kBatch) return;
  }
}

void UringLoop::post(std::function<void()> f) {
  locking::MutexLock lock(mu_);
  inbox_.push_back(std::move(f));
  wake();
}

void UringLoop::adopt(int fd) {
  locking::MutexLock lock(mu_);
  sockets_.push_back(fd);
  wake();
}

// One write to the eventfd until the loop has taken what was posted.
void UringLoop::wake() {
  if (signalled_) return;
  signalled_ = true;
  uint64_t one = 1;
  while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

io_uring_sqe* UringLoop::sqe() {
  io_uring_sqe* s = io_uring_get_sqe(&ring_);
  while (s == nullptr) {
    io_uring_submit(&ring_);
    s = io_uring_get_sqe(&ring_);
  }
  return s;
}

bool UringLoop::registerFile(uint32_t slot, int fd) {
  if (slot + 1 >= fixedFds_.size()) return false;
  fixedFds_[slot] = fd;
  io_uring_sqe* s = sqe();
  io_uring_prep_files_update(s, &fixedFds_[slot], 1, static_cast<int>(slot));
  io_uring_sqe_set_data64(s, tagOf(Op::Table, 0, 0));
  return true;
}

void UringLoop::unregisterFile(uint32_t slot) {
  fixedFds_[slot] = -1;
  io_uring_sqe* s = sqe();
  io_uring_prep_files_update(s, &fixedFds_.back(), 1, static_cast<int>(slot));
  io_uring_sqe_set_data64(s, tagOf(Op::Table, 0, 0));
}

void UringLoop::arm(Clock::time_point at, uint32_t slot, uint32_t generation) {
  timers_.push_back({at, slot, generation});
  std::push_heap(timers_.begin(), timers_.end(), std::greater<>());
  // Each connection counts one deadline; closed connections and superseded deadlines would
  // otherwise pile up for as long as the deadlines run (a minute) under connection churn.
  if (timers_.size() > 2 * live_ + 64) pruneTimers();
}

void UringLoop::pruneTimers() {
  std::erase_if(timers_, [this](const Deadline& d) {
    UringConnection* c = find(d.slot, d.generation);
    return c == nullptr || c->armedAt() != d.at;
  });
  std::make_heap(timers_.begin(), timers_.end(), std::greater<>());
}

UringConnection* UringLoop::find(uint32_t slot, uint32_t generation) {
  if (slot >= conns_.size() || !conns_[slot]) return nullptr;
  UringConnection* c = conns_[slot].get();
  return c->generation() == (generation & 0xffffff) ? c : nullptr;
}

void UringLoop::start(int fd) {
  uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = static_cast<uint32_t>(conns_.size());
    conns_.emplace_back();
    generations_.push_back(0);
  }
  conns_[slot] = std::make_unique<UringConnection>(*this, slot, generations_[slot] & 0xffffff, fd);
  ++live_;
  conns_[slot]->start();
}

void UringLoop::drainAll() {
  for (auto& c : conns_) {
    if (c) c->drain();
  }
}

void UringLoop::armInbox() {
  io_uring_sqe* s = sqe();
  io_uring_prep_read(s, wakeFd_, &wakeValue_, sizeof wakeValue_, 0);
  io_uring_sqe_set_data64(s, tagOf(Op::Inbox, 0, 0));
  inboxArmed_ = true;
}

void UringLoop::onInbox() {
  inboxArmed_ = false;
  if (stopped_) return;  // sockets not yet started are closed with the loop
  {
    locking::MutexLock lock(mu_);
    running_.swap(inbox_);
    starting_.swap(sockets_);
    signalled_ = false;
  }
  // In the order handed over, before what was posted meanwhile (a drain).
  for (int fd : starting_) start(fd);
  starting_.clear();
  for (auto& f : running_) f();
  running_.clear();
  if (!stopped_) armInbox();
}

void UringLoop::run() {
  if (disabled_) {
    // (liburing 2.3 declares io_uring_enable_rings but does not export it.)
    ::syscall(__NR_io_uring_register, ring_.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0);
    disabled_ = false;
  }
  io_uring_register_ring_fd(&ring_);  // fewer descriptor look-ups per enter; optional
  armInbox();
  while (!stopped_) {
    wait();
    now_ = Clock::now();
    reap();
    expire();
    freeReleased();
  }
  quiesce();
  io_uring_unregister_ring_fd(&ring_);  // registered for this thread; the ring goes on another
}

// Submits what the last turn started and waits for at least one completion, or for the
// nearest deadline.
void UringLoop::wait() {
  io_uring_cqe* cqe = nullptr;
  if (timers_.empty()) {
    io_uring_submit_and_wait(&ring_, 1);
    return;
  }
  // From the turn's reading: a wake-up comes later by the turn's own work, microseconds.
  auto left = timers_.front().at - now_;
  if (left <= Clock::duration::zero()) {
    io_uring_submit(&ring_);
    return;
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() + 1;
  __kernel_timespec ts{ns / 1'000'000'000, ns % 1'000'000'000};
  io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &ts, nullptr);
}

void UringLoop::complete(uint64_t tag, int res) {
  Op op = static_cast<Op>(tag >> 56);
  if (op == Op::Inbox) return onInbox();
  if (op == Op::Cancel || op == Op::Table) return;
  UringConnection* c = find(static_cast<uint32_t>(tag), static_cast<uint32_t>(tag >> 32));
  if (c == nullptr) return;
  // A failure outside a handler loses its own connection only; the loop goes on.
  try {
    return c->completed(op, res);
  } catch (const std::exception& e) {
    logging::logLine(std::string("connection failed: ") + e.what());
  } catch (...) {
    logging::logLine("connection failed: unknown exception");
  }
  c->close();
}

void UringLoop::expire() {
  while (!timers_.empty() && timers_.front().at <= now_) {
    std::pop_heap(timers_.begin(), timers_.end(), std::greater<>());
    Deadline d = timers_.back();
    timers_.pop_back();
    if (UringConnection* c = find(d.slot, d.generation)) c->deadline(d.at);
  }
}

void UringLoop::freeReleased() {
  for (uint32_t slot : released_) {
    conns_[slot].reset();
    --live_;
    ++generations_[slot];
    free_.push_back(slot);
  }
  released_.clear();
}

// --- the loops -----------------------------------------------------------------------------

std::expected<std::unique_ptr<UringLoops>, std::string> UringLoops::open(unsigned threads,
                                                                         const Router& router,
                                                                         ConnectionHub& hub) {
  std::unique_ptr<UringLoops> loops(new UringLoops());
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    auto loop = std::make_unique<UringLoop>(router, hub);
    if (std::string why = loop->open(); !why.empty()) return std::unexpected(std::move(why));
    loops->loops_.push_back(std::move(loop));
  }
  return loops;
}

UringLoops::~UringLoops() = default;

void UringLoops::run(size_t i) { loops_[i]->run(); }

void UringLoops::adopt(int fd) {
  loops_[next_]->adopt(fd);
  next_ = (next_ + 1) % loops_.size();
}

void UringLoops::drainAll() {
  for (auto& loop : loops_) loop->post([l = loop.get()] { l->drainAll(); });
}

void UringLoops::stop() {
  for (auto& loop : loops_) loop->post([l = loop.get()] { l->stopped_ = true; });
}

}  // namespace http::detail
