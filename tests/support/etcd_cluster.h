// A real etcd cluster for tests: its members run /usr/bin/etcd (or $ETCD_BINARY) on free
// loopback ports, with their data in a fresh folder under /tmp, fsync on. Members are started,
// killed and stopped by their pid only, and every wait is bounded. The destructor kills what
// still runs and removes the folder; a member also dies with the test process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loopback_http.h"
#include "process.h"

namespace support {

class EtcdCluster {
 public:
  struct Options {
    int members = 3;
    // Raft timing for loopback: a lost leader is replaced within about two election timeouts.
    int heartbeatMs = 50;
    int electionMs = 500;
    // How often an idle watch that asked for it gets a progress notification.
    std::string progressNotifyInterval = "500ms";
    // Per member, when given: the network namespace it runs in and its IPv4 address there
    // (127.0.0.1 by default).
    std::vector<std::string> netns, hosts;
  };

  EtcdCluster() : EtcdCluster(Options{}) {}
  explicit EtcdCluster(Options options);
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // Starts every member and waits until each is healthy (it has a leader and answers a
  // quorum read). A member that dies at once (its port was taken meanwhile) makes a fresh try
  // on new ports, three at most. False with the reason in error().
  bool start();
  const std::string& error() const { return error_; }

  int size() const { return int(members_.size()); }
  unsigned short clientPort(int member) const { return members_[member].clientPort; }
  const std::string& host(int member) const { return members_[member].host; }
  std::string clientUrl(int member) const;
  // Every member's client URL, comma-separated.
  std::string endpoints() const;
  pid_t pid(int member) const { return members_[member].child.pid(); }
  bool running(int member) const { return members_[member].child.pid() > 0; }

  // One POST of a JSON body to a member's client port (a gateway path such as /v3/kv/range).
  std::optional<HttpAnswer> post(int member, std::string_view path, std::string_view body,
                                 int timeoutMs = 5000) const;

  // Whether the member answers /health with "true" within timeoutMs.
  bool waitHealthy(int member, int timeoutMs);
  // The member every running member names as leader, waiting up to timeoutMs for them to
  // agree on a running one; none when they do not.
  std::optional<int> leader(int timeoutMs = 10000) const;

  // SIGKILL, then the process is reaped.
  void kill(int member);
  // SIGTERM, reaped within 10 s, else SIGKILL.
  void stop(int member);
  // Starts a stopped member again on its folder and ports; waits until it is healthy when
  // wait is set (which needs a quorum).
  bool restart(int member, bool wait = true, int timeoutMs = 20000);

  // Compacts the key-value history up to revision through a running member, waiting until the
  // old revisions are gone; false when etcd refused or did not answer.
  bool compact(int64_t revision);

  // The tail of a member's log, for failure messages.
  std::string logTail(int member, size_t bytes = 4000) const;
  const std::string& folder() const { return folder_.path(); }

 private:
  struct Member {
    std::string name, dataDir, logPath, netns, host = "127.0.0.1";
    unsigned short clientPort = 0, peerPort = 0;
    Child child;
  };
  bool startOnce();
  bool spawn(int member);
  std::vector<std::string> arguments(int member) const;
  int anyRunning() const;

  Options options_;
  TempDir folder_{"etcd-cluster"};
  std::string token_;
  std::vector<Member> members_;
  std::string error_;
};

}  // namespace support
