#include "http/connection.h"

#include <array>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "http/session.h"

namespace http::detail {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = Session::Clock;
using Timer =
    asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

}  // namespace

// A session on Asio's reactor: its socket's asynchronous operations and one timer. Each
// operation holds the connection, which ends when the last one has completed.
class Connection : public Session, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, const Router& router, ConnectionHub& hub, ConnectionGroup& group)
      : Session(socket.native_handle(), router, hub),
        sock_(std::move(socket)),
        group_(group),
        timer_(sock_.get_executor()) {
    next_ = group_.first_;
    if (next_ != nullptr) next_->prev_ = this;
    group_.first_ = this;
  }

  ~Connection() override {
    if (prev_ != nullptr) {
      prev_->next_ = next_;
    } else {
      group_.first_ = next_;
    }
    if (next_ != nullptr) next_->prev_ = prev_;
  }

  void start() {
    error_code ec;
    sock_.set_option(asio::ip::tcp::no_delay(true), ec);
    sock_.native_non_blocking(true, ec);  // sendfile must never block the thread
    begin();
  }

  Connection* nextInGroup() const { return next_; }

 private:
  friend class ConnectionGroup;

  void readSome(std::span<char> room) override {
    sock_.async_read_some(
        asio::mutable_buffer(room.data(), room.size()),
        [self = shared_from_this()](error_code ec, size_t n) { self->readDone(!ec, n); });
  }

  void writeSome(std::string_view a, std::string_view b) override {
    std::array<asio::const_buffer, 2> buffers{asio::const_buffer(a.data(), a.size()),
                                              asio::const_buffer(b.data(), b.size())};
    sock_.async_write_some(
        buffers, [self = shared_from_this()](error_code ec, size_t n) { self->writeDone(!ec, n); });
  }

  void awaitWritable() override {
    sock_.async_wait(asio::socket_base::wait_write,
                     [self = shared_from_this()](error_code ec) { self->writableDone(!ec); });
  }

  void armWakeUp(Clock::time_point at) override {
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec != asio::error::operation_aborted) self->wakeUp();  // else moved, or closed
    });
  }

  // The connection holds itself until the answer is completed; the completion holds it
  // weakly, so that one arriving after the server has gone never ends it on the completing
  // thread.
  void awaitDeferred() override {
    awaiting_ = shared_from_this();
    res_.onCompleted([weak = weak_from_this(), gate = hub_.deferredGate,
                      executor = sock_.get_executor()](Fill fill) {
      locking::MutexLock lock(gate->mu);
      if (!gate->open) return;
      asio::post(executor, [weak, fill = std::move(fill)]() mutable {
        if (auto self = weak.lock()) {
          std::shared_ptr<Connection> held = std::move(self->awaiting_);
          self->resumeDeferred(std::move(fill));
        }
      });
    });
  }

  void closeSocket() override {
    error_code ec;
    sock_.close(ec);
    if (armedAt() != Clock::time_point::max()) timer_.cancel();
  }

  Socket sock_;
  ConnectionGroup& group_;
  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;
  Timer timer_;
  std::shared_ptr<Connection> awaiting_;  // itself, while a deferred answer is awaited
};

void ConnectionHub::closeDeferred() {
  locking::MutexLock lock(deferredGate->mu);
  deferredGate->open = false;
}

void ConnectionGroup::drainAll() {
  for (Connection* c = first_; c != nullptr;) {
    // drain may end c's last operation; hold it while stepping past it.
    std::shared_ptr<Connection> held = c->shared_from_this();
    c->drain();
    c = c->nextInGroup();
  }
}

void ConnectionGroup::releaseDeferred() {
  std::vector<std::shared_ptr<Connection>> held;
  for (Connection* c = first_; c != nullptr; c = c->nextInGroup()) {
    if (c->awaiting_) held.push_back(std::move(c->awaiting_));
  }
  held.clear();  // unlinks them from the group, which is not walked meanwhile
}

void serveConnection(Socket socket, const Router& router, ConnectionHub& hub,
                     ConnectionGroup& group) {
  std::make_shared<Connection>(std::move(socket), router, hub, group)->start();
}

}  // namespace http::detail
