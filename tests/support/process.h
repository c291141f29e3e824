// Running a program to its end with a bounded wait, its output captured; a process's memory;
// temporary folders and whole files.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace support {

struct Outcome {
  int status = -1;  // exit status; 128 + signal when killed; -1 when it did not end in time
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] (looked up on PATH) with the environment of this process, API_TOKEN removed,
// plus env; stdin is /dev/null. Killed after timeoutMs.
Outcome runProgram(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env = {}, int timeoutMs = 120000);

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
