/*
 * Runs a real etcd cluster as child processes and talks to it through its JSON gateway. start()
 * picks ports, spawns every member and waits until all are healthy, and it begins again with new
 * ports and empty data when an attempt fails. After that a test can kill, stop and restart single
 * members, which keep their ports and data folders, and ask who leads. Names, paths and addresses
 * are fixed in the constructor, but ports exist only once start() has run, so URLs and requests
 * make sense only after it.
 */
#include "etcd_cluster.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "net.h"

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A variable that is set but empty counts as unset.
std::string etcdBinary() {
  const char* env = std::getenv("ETCD_BINARY");
  return env && *env ? env : "/usr/bin/etcd";
}

// n distinct loopback ports that were free a moment ago.
std::vector<unsigned short> freePorts(size_t n) {
  std::set<unsigned short> ports;
  for (size_t tries = 0; ports.size() < n && tries < 10 * n; ++tries)
    ports.insert(static_cast<unsigned short>(freeLoopbackPort()));
  return {ports.begin(), ports.end()};
}

std::string url(const std::string& host, unsigned short port) {
  return "http://" + host + ":" + std::to_string(port);
}

}  // namespace

// The netns and hosts lists may be shorter than the member count; members past their end keep the
// defaults. The cluster token is the name of the temporary folder, which sets this cluster apart
// from others running at the same time.
EtcdCluster::EtcdCluster(Options options) : options_(std::move(options)) {
  token_ = std::filesystem::path(folder()).filename().string();
  members_.resize(size_t(options_.members));
  for (int i = 0; i < options_.members; ++i) {
    members_[i].name = "m" + std::to_string(i);
    members_[i].dataDir = folder_ / members_[i].name;
    members_[i].logPath = folder_ / (members_[i].name + ".log");
    if (size_t(i) < options_.netns.size()) members_[i].netns = options_.netns[size_t(i)];
    if (size_t(i) < options_.hosts.size()) members_[i].host = options_.hosts[size_t(i)];
  }
}

// The members go before the folder does.
EtcdCluster::~EtcdCluster() {
  for (int i = 0; i < size(); ++i) kill(i);
}

std::string EtcdCluster::clientUrl(int member) const {
  return url(members_[member].host, members_[member].clientPort);
}

std::string EtcdCluster::endpoints() const {
  std::string out;
  for (int i = 0; i < size(); ++i) out += (i ? "," : "") + clientUrl(i);
  return out;
}

std::vector<std::string> EtcdCluster::arguments(int member) const {
  const Member& m = members_[member];
  std::string cluster;
  for (const auto& other : members_)
    cluster += (cluster.empty() ? "" : ",") + other.name + "=" + url(other.host, other.peerPort);
  // --pre-vote, etcd 3.5's default: a member that rejoins after a partition does not depose
  // the leader with the terms it counted up alone.
  return {etcdBinary(),
          "--name",
          m.name,
          "--data-dir",
          m.dataDir,
          "--listen-client-urls",
          url(m.host, m.clientPort),
          "--advertise-client-urls",
          url(m.host, m.clientPort),
          "--listen-peer-urls",
          url(m.host, m.peerPort),
          "--initial-advertise-peer-urls",
          url(m.host, m.peerPort),
          "--initial-cluster",
          cluster,
          "--initial-cluster-state",
          "new",
          "--initial-cluster-token",
          token_,
          "--heartbeat-interval",
          std::to_string(options_.heartbeatMs),
          "--election-timeout",
          std::to_string(options_.electionMs),
          "--experimental-watch-progress-notify-interval",
          options_.progressNotifyInterval,
          "--pre-vote",
          "--logger",
          "zap",
          "--log-outputs",
          "stderr"};
}

// The log is opened for appending, so output from before a restart stays readable. True means only
// that the process was started; whether it serves is for waitHealthy() to find out.
bool EtcdCluster::spawn(int member) {
  Member& m = members_[member];
  // The member dies with the test process.
  m.child = Child({.argv = arguments(member),
                   .out = m.logPath,
                   .err = m.logPath,
                   .append = true,
                   .dieWithParent = true,
                   .netns = m.netns});
  if (!m.child.running()) {
    error_ = "cannot start " + m.name + " (" + m.logPath + ")";
    return false;
  }
  return true;
}

bool EtcdCluster::startOnce() {
  // Each member takes two neighbouring entries, client then peer: member 1 gets ports[2] and
  // ports[3].
  auto ports = freePorts(members_.size() * 2);
  if (ports.size() != members_.size() * 2) {
    error_ = "no free loopback ports";
    return false;
  }
  for (size_t i = 0; i < members_.size(); ++i) {
    members_[i].clientPort = ports[2 * i];
    members_[i].peerPort = ports[2 * i + 1];
    std::error_code ec;
    // Data left by a failed attempt records the old peer URLs, and etcd would go by it instead of
    // the new flags.
    std::filesystem::remove_all(members_[i].dataDir, ec);
  }
  // All members are spawned before any is waited for. A member is healthy only with a quorum, so
  // waiting for the first of three alone would run into the timeout.
  for (int i = 0; i < size(); ++i)
    if (!spawn(i)) return false;
  for (int i = 0; i < size(); ++i) {
    if (!waitHealthy(i, 20000)) {
      error_ = members_[i].name + " did not become healthy; its log ends:\n" + logTail(i);
      return false;
    }
  }
  return true;
}

bool EtcdCluster::start() {
  if (folder().empty()) {
    error_ = "cannot make a temporary folder";
    return false;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (startOnce()) return true;
    // Members that did start are killed before the next attempt, which deletes their data folders
    // and gives them new ports.
    for (int i = 0; i < size(); ++i) kill(i);
  }
  return false;
}

std::optional<HttpAnswer> EtcdCluster::post(int member, std::string_view path,
                                            std::string_view body, int timeoutMs) const {
  return httpRequest(members_[member].clientPort, "POST", path, body, timeoutMs,
                     members_[member].host);
}

// A member that has exited ends the wait at once. A request may take up to 1 s by itself, so the
// call can return somewhat after its deadline.
bool EtcdCluster::waitHealthy(int member, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    if (!members_[member].child.running()) return false;
    auto answer =
        httpRequest(members_[member].clientPort, "GET", "/health", "", 1000, members_[member].host);
    if (answer && answer->status == 200 &&
        answer->body.find("\"health\":\"true\"") != std::string::npos)
      return true;
    pause(50);
  }
  return false;
}

// Each round asks every running member for its own id and the id it takes for leader. The answer
// counts only when all name the same id and that id belongs to a member asked in this round, so a
// dead leader that the others still name is not returned. Otherwise the round is repeated until
// the deadline.
std::optional<int> EtcdCluster::leader(int timeoutMs) const {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    std::map<std::string, int> byId;
    std::optional<std::string> named;
    bool agreed = true;
    for (int i = 0; i < size() && agreed; ++i) {
      if (!running(i)) continue;
      auto answer = post(i, "/v3/maintenance/status", "{}", 1000);
      boost::system::error_code ec;
      // No answer becomes a JSON null and a parse error sets ec. Both leave o null, so the round
      // fails instead of throwing.
      auto v = answer ? boost::json::parse(answer->body, ec) : boost::json::value();
      const auto* o = !ec ? v.if_object() : nullptr;
      const auto* header = o ? o->if_contains("header") : nullptr;
      const auto* id =
          header && header->is_object() ? header->get_object().if_contains("member_id") : nullptr;
      const auto* lead = o ? o->if_contains("leader") : nullptr;
      // The gateway writes 64-bit ids as JSON strings, so they are compared as text. A member that
      // knows no leader gives no usable id, and the round fails.
      if (!id || !lead || !id->is_string() || !lead->is_string()) {
        agreed = false;
        break;
      }
      byId[std::string(id->get_string())] = i;
      std::string leaderId(lead->get_string());
      if (named && *named != leaderId) agreed = false;
      named = leaderId;
    }
    if (agreed && named && byId.contains(*named)) return byId[*named];
    pause(50);
  }
  return std::nullopt;
}

void EtcdCluster::kill(int member) { members_[member].child.stop(SIGKILL, 0); }

void EtcdCluster::stop(int member) { members_[member].child.stop(SIGTERM, 10000); }

// Refuses a member that still runs, because a second process would meet the same ports and data
// folder. When only the health wait fails, error() is not updated.
bool EtcdCluster::restart(int member, bool wait, int timeoutMs) {
  if (running(member)) return false;
  if (!spawn(member)) return false;
  return !wait || waitHealthy(member, timeoutMs);
}

int EtcdCluster::anyRunning() const {
  for (int i = 0; i < size(); ++i)
    if (running(i)) return i;
  return -1;
}

bool EtcdCluster::compact(int64_t revision) {
  int member = anyRunning();
  if (member < 0) return false;
  // The revision is sent as a string, the JSON form of a 64-bit integer in the gateway. With
  // physical set, etcd answers only after the old revisions are removed from its storage.
  std::string body = "{\"revision\":\"" + std::to_string(revision) + "\",\"physical\":true}";
  auto answer = post(member, "/v3/kv/compaction", body, 10000);
  return answer && answer->status == 200;
}

// A log that cannot be opened gives an empty string. The cut is by bytes, so the tail may begin in
// the middle of a line.
std::string EtcdCluster::logTail(int member, size_t bytes) const {
  std::ifstream in(members_[member].logPath, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

}  // namespace support
