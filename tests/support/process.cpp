/*
 * Starts programs with fork and exec, waits for or kills them, and collects their output through
 * files in temporary directories. Child owns one process: pid_ is positive until the process has
 * been reaped, after which status_ keeps the result. running and stop build on that, and the
 * destructor kills what still runs. runProgram and runShell combine a Child with a TempDir,
 * reading the files back once the child is gone.
 */
#include "process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace support {

// Read once, on first use, skipping empty lines and those starting with '#'. An empty list throws,
// so a missing file cannot pass as "nothing to clear"; the next call then tries again.
const std::vector<std::string>& serviceVariables() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    std::istringstream lines(readFile(SERVICE_VARIABLES));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line[0] != '#') out.push_back(line);
    if (out.empty()) throw std::runtime_error("no service variables in " SERVICE_VARIABLES);
    return out;
  }();
  return names;
}

namespace {

// Follows the shell's convention: an exit code as it is, a death by signal as 128 plus its number,
// so SIGKILL (9) gives 137.
int exitStatus(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

Child::Child(const Spawn& spawn) {
  // Everything the child needs is made before fork: after it, the child only calls what is
  // safe in a copy of a threaded process, and exec.
  const std::vector<std::string>& clear = serviceVariables();
  std::vector<char*> argv;
  // The pointers lead into spawn.argv, which outlives the fork; execvp does not write through
  // them.
  for (const auto& a : spawn.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Close-on-exec keeps these descriptors out of the new program; the copies dup2 makes on 0, 1
  // and 2 do not carry the flag.
  const int mode = O_WRONLY | O_CREAT | O_CLOEXEC | (spawn.append ? O_APPEND : O_TRUNC);
  auto openOut = [mode](const std::string& path) {
    return ::open(path.empty() ? "/dev/null" : path.c_str(), mode, 0644);
  };
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = openOut(spawn.out);
  // One path means one shared descriptor and so one file offset; two separate opens would
  // overwrite each other's output.
  const int err = spawn.err == spawn.out && !spawn.out.empty() ? out : openOut(spawn.err);
  const int ns = spawn.netns.empty()
                     ? -1
                     : ::open(("/run/netns/" + spawn.netns).c_str(), O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    if (spawn.dieWithParent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The parent may have died before prctl took effect, in which case no signal would come; a
      // changed parent id shows it.
      if (::getppid() != parent) ::_exit(127);
    }
    // Ends with 127 rather than run the program in the wrong network.
    if (!spawn.netns.empty() && (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0)) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Cleared before spawn.env is applied, so a test can still set one of these variables on
    // purpose.
    for (const std::string& name : clear) ::unsetenv(name.c_str());
    for (const auto& [k, v] : spawn.env) ::setenv(k.c_str(), v.c_str(), 1);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
    // program.
    if (spawn.fileSizeLimit > 0) {
      ::signal(SIGXFSZ, SIG_IGN);  // kept across exec
      rlimit limit{};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = static_cast<rlim_t>(spawn.fileSizeLimit);
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (spawn.descriptorLimit > 0) {
      rlimit limit{spawn.descriptorLimit, spawn.descriptorLimit};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  for (int fd : {in, out, ns})
    if (fd >= 0) ::close(fd);
  // err may be the same descriptor as out, which the loop has already closed.
  if (err >= 0 && err != out) ::close(err);
}

// The source is left with no process, so its destructor does not kill the one that moved.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The process held so far is killed and reaped before its id is overwritten; otherwise nothing
    // would own it.
    if (running()) stop(SIGKILL, 0);
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, -1);
  }
  return *this;
}

Child::~Child() {
  if (running()) stop(SIGKILL, 0);
}

// wait(0) reaps a process that has ended and sets pid_ to -1. Its -1 can also mean that there
// never was a process, which the check of pid_ afterwards sorts out.
bool Child::running() { return wait(0) == -1 && pid_ > 0; }

// -1 on a time-out leaves the child running, and wait may be called again. Once reaped, the stored
// status is returned without touching the id, which the kernel may have given to another process.
int Child::wait(int timeoutMs) {
  if (pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = exitStatus(st);
      pid_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int Child::stop(int sig, int graceMs) {
  if (pid_ <= 0) return status_;
  ::kill(pid_, sig);
  // A grace period makes sense only for a signal the program can handle. If it runs out, SIGKILL
  // follows, and the blocking waitpid reaps the child.
  if (sig != SIGKILL && wait(graceMs) != -1) return status_;
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  status_ = exitStatus(st);
  pid_ = -1;
  return status_;
}

// A status of -1 means that the program did not end in time; whatever it wrote until it was killed
// is still returned.
Outcome runProgram(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, int timeoutMs) {
  TempDir dir("run");
  const std::string outPath = dir / "out", errPath = dir / "err";
  Outcome result;
  {
    Child child({.argv = argv, .env = env, .out = outPath, .err = errPath});
    result.status = child.wait(timeoutMs);
  }  // killed when it did not end in time
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

// When joined, both streams go to one file in the order written, and err stays empty.
Outcome runShell(const std::string& command, bool joined, int timeoutMs) {
  TempDir dir("run");
  const std::string outPath = dir / "out", errPath = joined ? outPath : dir / "err";
  Outcome result;
  {
    Child child({.argv = {"sh", "-c", command}, .out = outPath, .err = errPath});
    result.status = child.wait(timeoutMs);
  }
  result.out = readFile(outPath);
  if (!joined) result.err = readFile(errPath);
  return result;
}

TempDir::TempDir(const std::string& prefix, const std::string& parent) {
  std::string tmpl = parent + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's in place, so afterwards tmpl is the real path.
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Reads the VmRSS line, a figure in kB. -1 when the process is gone or has no such line.
long residentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, std::string_view content) {
  // Replaces earlier content. The temporary stream is closed at the end of the statement, so its
  // buffer is flushed before the function returns.
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace support
