#include "http/uring_loop.h"

#include <fcntl.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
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
// The ring's provided buffers that receives fill (a power of two of them), and what a
// connection keeps of what arrived before its session asked for it: past that, its receive
// stops until the session has taken some.
constexpr unsigned kRecvBuffers = 128;
constexpr unsigned kRecvBufferSize = 2048;
constexpr uint16_t kRecvGroup = 0;
constexpr size_t kBacklogLimit = 16 * 1024;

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
  // Whether receives are multishot, into the ring's provided buffers (kernel 6.0 on).
  bool multishot() const { return recvBuffers_ != nullptr && multishot_; }
  void refuseMultishot() { multishot_ = false; }
  // The connection in slot has bytes for its waiting read: handed over later in the turn.
  void ready(uint32_t slot, uint32_t generation) { ready_.push_back({slot, generation}); }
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
  void openRecvBuffers();
  void recycle(uint16_t id);
  // Hands the connections on the ready list their bytes.
  void deliver();
  void drainAll();
  void wake() REQUIRES(mu_);
  void armInbox();
  void onInbox();
  void wait();
  // Handles every completion the ring holds.
  void reap();
  struct Completion {
    uint64_t tag;
    int res;
    uint32_t flags;
  };
  void complete(const Completion& done);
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
  // The provided buffers: their ring's entries, then kRecvBuffers buffers, in one mapping.
  io_uring_buf_ring* recvBuffers_ = nullptr;
  char* recvBase_ = nullptr;
  size_t recvMapped_ = 0;
  bool multishot_ = true;
  std::vector<std::pair<uint32_t, uint32_t>> ready_, delivering_;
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
    multishot_ = loop_.multishot();
    begin();
  }

  // Completions, with the result of the submission (bytes, or -errno); a multishot
  // receive's with the bytes in a provided buffer, and whether more are to come.
  void completed(Op op, int res, std::string_view bytes, bool more) {
    if (op == Op::Read && multishot_) {
      received(res, bytes, more);
    } else if (op == Op::Read) {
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

  // From the ready list: the waiting read takes what is kept.
  void deliver() {
    if (!closed() && waiting_ && (kept() > 0 || ended_)) feed();
    pump();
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

  // --- multishot receives: one submission per connection (re-armed only when it stopped),
  // into the ring's buffers, copied into the session's room when it reads, or kept until it
  // does.

  size_t kept() const { return backlog_.size() - taken_; }

  void received(int res, std::string_view bytes, bool more) {
    if (!more) {
      readBusy_ = false;
      stopping_ = false;
    }
    if (res > 0) {
      gotBytes_ = true;
      if (!closed()) take(bytes);
    } else if (res == -EINVAL && !more && !gotBytes_) {
      // The kernel has no multishot receive: one receive per read from now on.
      loop_.refuseMultishot();
      multishot_ = false;
      if (!closed() && waiting_) readSome(room_);
      return;
    } else if (res == 0 || (res < 0 && res != -ENOBUFS && res != -ECANCELED && res != -EINTR &&
                            res != -EAGAIN)) {
      ended_ = true;  // end of stream, or the connection failed
      if (!closed() && waiting_ && kept() == 0) feed();
    }
    pump();
  }

  void take(std::string_view bytes) {
    if (waiting_ && kept() == 0 && bytes.size() <= room_.size()) {
      std::memcpy(room_.data(), bytes.data(), bytes.size());
      waiting_ = false;
      return readDone(true, bytes.size());
    }
    backlog_.append(bytes);
    if (waiting_) feed();
  }

  // The waiting read gets what is kept, or the end.
  void feed() {
    waiting_ = false;
    if (kept() == 0) return readDone(false, 0);
    const size_t n = std::min(kept(), room_.size());
    std::memcpy(room_.data(), backlog_.data() + taken_, n);
    taken_ += n;
    if (taken_ == backlog_.size()) {
      taken_ = 0;
      if (backlog_.capacity() > kBacklogLimit) {
        std::string().swap(backlog_);
      } else {
        backlog_.clear();
      }
    }
    readDone(true, n);
  }

  // Keeps the receive running while the backlog has room, and stops it when it has none.
  void pump() {
    if (!multishot_ || closed() || ended_) return;
    if (!readBusy_) {
      if (kept() < kBacklogLimit) armReceive();
    } else if (kept() >= kBacklogLimit && !stopping_) {
      loop_.cancel(tag(Op::Read));
      stopping_ = true;
    }
  }

  void armReceive() {
    io_uring_sqe* s = loop_.sqe();
    io_uring_prep_recv_multishot(s, file(), nullptr, 0, 0);
    named(s);
    s->flags |= IOSQE_BUFFER_SELECT;
    s->buf_group = kRecvGroup;
    io_uring_sqe_set_data64(s, tag(Op::Read));
    readBusy_ = true;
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
    if (multishot_) {
      waiting_ = true;
      if (kept() > 0 || ended_) return loop_.ready(slot_, generation_);
      return pump();
    }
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
    if (readBusy_ && !stopping_) loop_.cancel(tag(Op::Read));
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
  bool multishot_ = false;
  bool waiting_ = false;   // the session reads into room_
  bool stopping_ = false;  // the receive is being cancelled
  bool ended_ = false;     // the receive met the end of the stream or an error
  bool gotBytes_ = false;
  std::string backlog_;  // received, not yet read from taken_ on
  size_t taken_ = 0;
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
  openRecvBuffers();
  return "";
}

// Whatever ran has ended in run(): no operation is in flight any more.
UringLoop::~UringLoop() {
  if (ringOpen_) io_uring_queue_exit(&ring_);
  if (recvBuffers_ != nullptr) ::munmap(recvBuffers_, recvMapped_);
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
  std::array<Completion, kBatch> done;
  for (;;) {
    unsigned n = io_uring_peek_batch_cqe(&ring_, cqes.data(), cqes.size());
    if (n == 0) return;
    // Copied out and given back first: a completion's work may submit, and so post more.
    for (unsigned i = 0; i < n; ++i) done[i] = {cqes[i]->user_data, cqes[i]->res, cqes[i]->flags};
    io_uring_cq_advance(&ring_, n);
    for (unsigned i = 0; i < n; ++i) complete(done[i]);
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

// Optional: without them each read is a receive of its own into the session's room.
void UringLoop::openRecvBuffers() {
  const size_t entries = kRecvBuffers * sizeof(io_uring_buf);
  const size_t bytes = entries + size_t{kRecvBuffers} * kRecvBufferSize;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<uint64_t>(p);
  reg.ring_entries = kRecvBuffers;
  reg.bgid = kRecvGroup;
  if (io_uring_register_buf_ring(&ring_, &reg, 0) != 0) {
    ::munmap(p, bytes);
    return;
  }
  recvBuffers_ = static_cast<io_uring_buf_ring*>(p);
  recvBase_ = static_cast<char*>(p) + entries;
  recvMapped_ = bytes;
  io_uring_buf_ring_init(recvBuffers_);
  for (unsigned i = 0; i < kRecvBuffers; ++i) {
    io_uring_buf_ring_add(recvBuffers_, recvBase_ + size_t{i} * kRecvBufferSize, kRecvBufferSize,
                          static_cast<unsigned short>(i), io_uring_buf_ring_mask(kRecvBuffers),
                          static_cast<int>(i));
  }
  io_uring_buf_ring_advance(recvBuffers_, kRecvBuffers);
}

void UringLoop::recycle(uint16_t id) {
  io_uring_buf_ring_add(recvBuffers_, recvBase_ + size_t{id} * kRecvBufferSize, kRecvBufferSize, id,
                        io_uring_buf_ring_mask(kRecvBuffers), 0);
  io_uring_buf_ring_advance(recvBuffers_, 1);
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
    deliver();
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

// A failure outside a handler loses its own connection only; the loop goes on.
template <class F>
void guarded(UringConnection& c, F&& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    logging::logLine(std::string("connection failed: ") + e.what());
  } catch (...) {
    logging::logLine("connection failed: unknown exception");
  }
  c.close();
}

void UringLoop::complete(const Completion& done) {
  Op op = static_cast<Op>(done.tag >> 56);
  if (op == Op::Inbox) return onInbox();
  if (op == Op::Cancel || op == Op::Table) return;
  std::string_view bytes;
  const bool buffer = (done.flags & IORING_CQE_F_BUFFER) != 0;
  const auto id = static_cast<uint16_t>(done.flags >> IORING_CQE_BUFFER_SHIFT);
  if (buffer && done.res > 0) {
    bytes = {recvBase_ + size_t{id} * kRecvBufferSize, static_cast<size_t>(done.res)};
  }
  UringConnection* c = find(static_cast<uint32_t>(done.tag), static_cast<uint32_t>(done.tag >> 32));
  if (c != nullptr) {
    guarded(*c, [&] { c->completed(op, done.res, bytes, (done.flags & IORING_CQE_F_MORE) != 0); });
  }
  if (buffer) recycle(id);  // its bytes are copied by now
}

void UringLoop::deliver() {
  while (!ready_.empty()) {
    delivering_.swap(ready_);
    for (auto [slot, generation] : delivering_) {
      if (UringConnection* c = find(slot, generation)) guarded(*c, [c] { c->deliver(); });
    }
    delivering_.clear();
  }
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
