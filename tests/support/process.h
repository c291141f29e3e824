// Running a program to its end with a bounded wait, its output captured; a process's memory;
// temporary folders and whole files.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

// The service's variables (tests/support/service-variables), which every child is started
// without unless it is given them.
const std::vector<std::string>& serviceVariables();

// How to start a child process.
struct Spawn {
  std::vector<std::string> argv;  // argv[0] looked up on PATH
  // Added to this process's environment, from which the service's variables are removed.
  std::map<std::string, std::string> env;
  // Files for standard output and error ("" for /dev/null; the same path takes both),
  // appended to when append is set, else emptied first. Standard input is /dev/null.
  std::string out, err;
  bool append = false;
  // Killed when the test process ends, however it ends.
  bool dieWithParent = false;
  // When above zero: the soft RLIMIT_FSIZE in bytes, with SIGXFSZ ignored, so that a write
  // past it fails with EFBIG as on a full disk (the hard limit stays, for prlimit to raise).
  long long fileSizeLimit = 0;
  // When above zero: the soft and hard RLIMIT_NOFILE.
  unsigned long descriptorLimit = 0;
  // When set: the named network namespace (/run/netns/<name>) the child runs in.
  std::string netns;
};

// A child process; the object kills (SIGKILL) and reaps one still running when it goes.
class Child {
 public:
  Child() = default;
  // Starts one; running() is false when it could not be started.
  explicit Child(const Spawn& spawn);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  int pid() const { return pid_; }
  // True until the process has ended (reaped here).
  bool running();
  // Waits at most timeoutMs for the end; the exit status (128 + signal when killed), -1 when
  // it still runs.
  int wait(int timeoutMs);
  // The exit status once it has ended, -1 before.
  int status() const { return status_; }
  // Sends sig, waits at most graceMs, then SIGKILL; gives the exit status.
  int stop(int sig, int graceMs);

 private:
  int pid_ = -1;
  int status_ = -1;
};

struct Outcome {
  int status = -1;  // exit status; 128 + signal when killed; -1 when it did not end in time
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] (looked up on PATH) with the environment of this process, the service's
// variables removed, plus env; stdin is /dev/null. Killed after timeoutMs.
Outcome runProgram(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env = {}, int timeoutMs = 120000);

// runProgram of a shell command line (sh -c); with both outputs in out when joined.
Outcome runShell(const std::string& command, bool joined = true, int timeoutMs = 120000);

// VmRSS of a process in KiB; -1 when it cannot be read.
long residentKiB(int pid);

// A new folder under parent, removed with everything in it when the object goes. Throws
// std::system_error when it cannot be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "agent-test", const std::string& parent = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole content of a file, "" when it cannot be read; and a file made to hold content.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view content);

}  // namespace support
