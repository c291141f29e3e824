// The conversation on one connection, whatever waits on its socket: read a request, route it,
// write the answer, repeat while the connection is kept alive; every wait on the client has
// its deadline. A serving loop derives from it and supplies the waits (Asio's reactor, an
// io_uring ring); each wait ends by calling the matching ...Done() below.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "http/connection.h"
#include "http/message.h"
#include "http/request_reader.h"
#include "http/router.h"
#include "http/server.h"

namespace http::detail {

class Session {
 public:
  using Clock = std::chrono::steady_clock;

  // fd is the connected socket, which the derived loop owns; hub must already count it open.
  Session(int fd, const Router& router, ConnectionHub& hub);
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The server stops: a connection waiting for a request ends now, any other after its
  // answer.
  void drain();
  // Ends the connection at once, without an answer.
  void close();
  bool closed() const { return state_ == State::Closed; }
  // The wake-up armed last (max when none), for a loop that cannot cancel superseded ones.
  Clock::time_point armedAt() const { return armedAt_; }

 protected:
  // Tells the observer, then reads the first request.
  void begin();

  // The waits, each ended by the call named.
  virtual void readSome(std::span<char> room) = 0;                     // readDone
  virtual void writeSome(std::string_view a, std::string_view b) = 0;  // writeDone
  virtual void awaitWritable() = 0;                                    // writableDone
  // Calls wakeUp() at `at` (replacing a wake-up armed before, when it can).
  virtual void armWakeUp(Clock::time_point at) = 0;
  // The answer in res_ is deferred: once it is completed, call resumeDeferred on this
  // connection's thread, unless the connection has gone.
  virtual void awaitDeferred() = 0;
  // Closes the socket and stops its waits; called once, from close().
  virtual void closeSocket() = 0;
  // The time deadlines are reckoned from; a loop that reads the clock once per turn gives
  // that reading.
  virtual Clock::time_point now() const { return Clock::now(); }

  void readDone(bool ok, size_t n);
  void writeDone(bool ok, size_t n);
  void writableDone(bool ok);
  void wakeUp();
  void resumeDeferred(Fill fill);

  Response res_;
  ConnectionHub& hub_;

 private:
  enum class State {
    Reading,    // a request, or the next one
    Handling,   // the handler has the request; no deadline runs
    Writing,    // an answer, or the go-ahead for a body
    Lingering,  // after the last answer, dropping what the client still sends
    Closed,
  };
  // Which deadline runs, so that a header's is set once, from its first byte.
  enum class Watch { None, Header, Idle, Body, Write, Linger };
  enum class AfterWrite { Parse, File, Answered };  // what follows a write

  void readMore();
  void watchRead();
  void parse();
  void answer();
  template <class F>
  void serveGuarded(F&& step);
  void failed(std::string_view what);
  void respond();
  void send(bool head, bool keepAlive, bool linger);
  void write(std::string_view first, std::string_view second);
  void sendFromFile(bool progressed);
  void onAnswered();
  void finish();
  void discard();
  void watchFor(Watch watch, Clock::duration limit);

  const int fd_;
  const Router& router_;
  Observer* const observer_;
  std::string peer_;  // for the observer, when it wants it
  std::string_view route_;
  bool timing_ = false;  // startedAt_ holds the current request's first byte
  Clock::time_point startedAt_;
  RequestReader reader_;
  Request req_;
  std::string out_;
  std::array<std::string_view, 2> parts_;
  AfterWrite afterWrite_ = AfterWrite::Answered;
  State state_ = State::Reading;
  Watch watch_ = Watch::None;
  bool served_ = false;  // an answer went out; the connection is being kept alive
  bool keepAlive_ = false;
  bool linger_ = false;
  bool draining_ = false;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armedAt_ = Clock::time_point::max();
  size_t discarded_ = 0;
  size_t fileSent_ = 0;  // bytes of a file-backed body sent so far
};

}  // namespace http::detail
