// Running a program to its end with a bounded wait, its output captured; temporary folders.
#pragma once

#include <map>
#include <string>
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

// A new folder under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "agent-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace support
