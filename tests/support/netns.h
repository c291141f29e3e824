// Network namespaces for partition tests: a hub namespace holding a bridge, and nodes, each a
// namespace joined to the bridge by a veth pair with one address of 10.88.0.0/24. The thread
// that makes the lab moves into the hub, and so do the threads and processes it starts later:
// from there it reaches every node. A cut is an nftables rule on the bridge's forwarding, so it
// parts nodes from each other and never the hub from a node.
//
// Every name carries this process's id and a count. The destructor moves the thread back and
// deletes the namespaces, and with them the veths, the bridge and the table; a lab whose
// process died is deleted by the next one made. Needs root (CAP_NET_ADMIN), ip and nft.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace support {

class NetLab {
 public:
  NetLab();
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  // Empty when the lab is ready; else why it could not be made.
  const std::string& error() const { return error_; }

  struct Node {
    std::string netns;    // for Spawn::netns
    std::string address;  // its IPv4 address
  };
  // A new node; none, with error() set, when it could not be made.
  std::optional<Node> add(const std::string& name);

  // Drops every packet between an address of one side and one of the other, both ways, until
  // heal(). False with error() set when nft refused.
  bool cut(const std::vector<std::string>& side, const std::vector<std::string>& other);
  bool heal();

 private:
  bool run(const std::vector<std::string>& argv);
  bool nft(const std::string& command);

  std::string prefix_, hub_, table_, error_;
  std::vector<std::string> namespaces_;
  int home_ = -1;  // the thread's namespace before it entered the hub
  bool entered_ = false;
};

}  // namespace support
