// A program started by a test, in its own process: arguments exactly as
// given (no shell), optional working folder, extra environment entries and
// files for its standard output and error. The destructor kills and reaps a
// process that still runs, so a failing test leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelko::test {

struct ChildOptions {
  std::filesystem::path workDir;         // empty: the test's own
  std::vector<std::string> environment;  // "NAME=value" entries added
  std::filesystem::path stdoutPath;      // empty: /dev/null
  std::filesystem::path stderrPath;      // empty: /dev/null
};

class ChildProcess {
 public:
  // Starts argv[0] with argv and returns once the child runs it (its exec is
  // done), so /proc/PID/exe names the program; pid() is -1 when fork failed.
  // A program that cannot be executed ends with exit code 127.
  ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return m_pid; }
  // The exit code (128 + signal number for a killed process), or nothing
  // when it still runs after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Signal(int signal) const;

 private:
  pid_t m_pid = -1;
  std::optional<int> m_status;
};

// What a program that ran to its end left behind.
struct ProgramResult {
  std::optional<int> exitCode;  // nothing when it still ran after the time-out (it is killed then)
  std::string out;              // its standard output
  std::string err;              // its standard error
};

// Runs argv (argv[0] an absolute path) to its end with `options` (its output
// paths are replaced by temporary files whose text is returned).
ProgramResult RunProgram(const std::vector<std::string>& argv, ChildOptions options = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Polls `condition` every 20 ms until it holds or `timeout` passes.
template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    struct timespec pause {
      0, 20 * 1000 * 1000
    };
    nanosleep(&pause, nullptr);
  }
}

}  // namespace zelko::test
