/*
 * Builds a small virtual network by running ip and nft, then moves the calling thread into its hub
 * namespace. The constructor clears leftovers of dead processes, creates the hub, bridge and
 * nftables chain, and enters the hub last. Nodes are added one by one, and cuts are rules put in
 * the chain and flushed by heal. Commands that fail through run leave their message in error_,
 * which also stops later calls to add.
 */
#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "process.h"

namespace support {
namespace {

// Starts the name of every namespace made here; the sweep for orphans finds them by it and expects
// the process id right after.
constexpr std::string_view kPrefix = "mlab-";
constexpr const char* kSubnet = "10.88.0.";

// Deletes the namespaces of labs whose process has gone (killed before its destructor ran).
void deleteOrphans() {
  // With an error code, a missing /run/netns gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    // atol stops at the first non-digit, so "mlab-4312-0-hub" gives 4312.
    const long pid = std::atol(name.c_str() + kPrefix.size());
    // Signal 0 only asks whether the process exists. ESRCH alone proves it gone; EPERM would mean
    // that it lives under another user.
    if (pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
      runProgram({"ip", "netns", "delete", name}, {}, 10000);
  }
}

}  // namespace

NetLab::NetLab() {
  static std::atomic<int> count{0};
  const std::string pid = std::to_string(::getpid()), n = std::to_string(count++);
  prefix_ = std::string(kPrefix) + pid + "-" + n + "-";
  hub_ = prefix_ + "hub";
  table_ = "mlab_" + pid + "_" + n;
  if (::geteuid() != 0) {
    error_ = "network namespaces need root";
    return;
  }
  if (runProgram({"nft", "--version"}, {}, 10000).status != 0) {
    error_ = "no nft (the nftables package)";
    return;
  }
  deleteOrphans();
  if (!run({"ip", "netns", "add", hub_})) return;
  // Recorded as soon as it exists, so the destructor deletes it even when a later step fails.
  namespaces_.push_back(hub_);
  if (!run({"ip", "-n", hub_, "link", "set", "lo", "up"}) ||
      !run({"ip", "-n", hub_, "link", "add", "br0", "type", "bridge"}) ||
      !run({"ip", "-n", hub_, "addr", "add", std::string(kSubnet) + "1/24", "dev", "br0"}) ||
      !run({"ip", "-n", hub_, "link", "set", "br0", "up"}) || !nft("add table bridge " + table_) ||
      !nft("add chain bridge " + table_ + " forward { type filter hook forward priority 0 ; }"))
    return;
  // Opened before the move, since it is the way back. setns moves the calling thread alone, hence
  // thread-self and not self.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int hub = ::open(("/run/netns/" + hub_).c_str(), O_RDONLY | O_CLOEXEC);
  entered_ = home_ >= 0 && hub >= 0 && ::setns(hub, CLONE_NEWNET) == 0;
  if (hub >= 0) ::close(hub);
  if (!entered_) error_ = "cannot enter " + hub_;
}

NetLab::~NetLab() {
  // This too acts on the calling thread, so the lab has to be destroyed on the thread that made
  // it.
  if (entered_) ::setns(home_, CLONE_NEWNET);
  if (home_ >= 0) ::close(home_);
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it)
    runProgram({"ip", "netns", "delete", *it}, {}, 10000);
}

// On failure error_ holds the command line followed by its stderr, or by "exit" and the status
// when stderr is empty. A later success does not clear it.
bool NetLab::run(const std::vector<std::string>& argv) {
  Outcome o = runProgram(argv, {}, 10000);
  if (o.status == 0) return true;
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  error_ = line + ": " + (o.err.empty() ? "exit " + std::to_string(o.status) : o.err);
  return false;
}

bool NetLab::nft(const std::string& command) {
  return run({"ip", "netns", "exec", hub_, "nft", command});
}

std::optional<NetLab::Node> NetLab::add(const std::string& name) {
  if (!error_.empty()) return std::nullopt;
  const size_t index = namespaces_.size();  // the hub is 1, the first node 2
  Node node{prefix_ + name, kSubnet + std::to_string(index + 1)};
  const std::string veth = "v" + std::to_string(index);
  if (!run({"ip", "netns", "add", node.netns})) return std::nullopt;
  namespaces_.push_back(node.netns);
  // The veth's far end is created straight inside the node's namespace, so each node can call its
  // own end eth0.
  if (!run({"ip", "-n", node.netns, "link", "set", "lo", "up"}) ||
      !run({"ip", "-n", hub_, "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns",
            node.netns}) ||
      !run({"ip", "-n", hub_, "link", "set", veth, "master", "br0", "up"}) ||
      !run({"ip", "-n", node.netns, "addr", "add", node.address + "/24", "dev", "eth0"}) ||
      !run({"ip", "-n", node.netns, "link", "set", "eth0", "up"}))
    return std::nullopt;
  return node;
}

bool NetLab::cut(const std::vector<std::string>& side, const std::vector<std::string>& other) {
  auto set = [](const std::vector<std::string>& addresses) {
    std::string out = "{ ";
    for (const auto& a : addresses) out += (out.size() > 2 ? ", " : "") + a;
    return out + " }";
  };
  const std::string rule = "add rule bridge " + table_ + " forward ip saddr ";
  // One rule for each direction. Rules add up over several cuts, and if the second is refused the
  // first stays in force until heal.
  return nft(rule + set(side) + " ip daddr " + set(other) + " drop") &&
         nft(rule + set(other) + " ip daddr " + set(side) + " drop");
}

// Removes the rules but keeps the chain with its hook, so that cut can be used again.
bool NetLab::heal() { return nft("flush chain bridge " + table_ + " forward"); }

}  // namespace support
