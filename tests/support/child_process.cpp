// fork/execve with redirections for tests; see child_process.h.
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "tests/support/temp_dir.h"

namespace zelko::test {
namespace {

void RedirectTo(const std::filesystem::path& path, int target) {
  const char* name = path.empty() ? "/dev/null" : path.c_str();
  int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    ::dup2(fd, target);
    ::close(fd);
  }
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
  // Everything the child needs is prepared before fork.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Extra entries come first: getenv takes the first of two equal names.
  std::vector<char*> env;
  for (const std::string& entry : options.environment) env.push_back(const_cast<char*>(entry.c_str()));
  for (char** entry = environ; *entry != nullptr; ++entry) env.push_back(*entry);
  env.push_back(nullptr);
  // The child closes the write end by its exec (close-on-exec), or writes
  // its errno there when the exec fails: the constructor returns only once
  // the process runs the program, never while it is still a copy of the test.
  int started[2];
  if (::pipe2(started, O_CLOEXEC) != 0) return;
  m_pid = ::fork();
  if (m_pid != 0) {
    ::close(started[1]);
    if (m_pid > 0) {
      int error = 0;
      while (::read(started[0], &error, sizeof error) < 0 && errno == EINTR) {
      }
    }
    ::close(started[0]);
    return;
  }
  ::close(started[0]);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int devNull = ::open("/dev/null", O_RDONLY);
  ::dup2(devNull, 0);
  RedirectTo(options.stdoutPath, 1);
  RedirectTo(options.stderrPath, 2);
  if (options.workDir.empty() || ::chdir(options.workDir.c_str()) == 0) ::execve(args[0], args.data(), env.data());
  int error = errno;
  [[maybe_unused]] ssize_t written = ::write(started[1], &error, sizeof error);
  ::_exit(127);
}

ChildProcess::~ChildProcess() {
  if (m_pid > 0 && !m_status) {
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (m_status || m_pid <= 0) return m_status;
  WaitFor(
      [&] {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
        m_status = DecodeStatus(status);
        return true;
      },
      timeout);
  return m_status;
}

bool ChildProcess::Signal(int signal) const { return m_pid > 0 && !m_status && ::kill(m_pid, signal) == 0; }

ProgramResult RunProgram(const std::vector<std::string>& argv, ChildOptions options,
                         std::chrono::milliseconds timeout) {
  TempDir outputs;
  options.stdoutPath = outputs.path() / "stdout";
  options.stderrPath = outputs.path() / "stderr";
  ProgramResult result;
  {
    ChildProcess child(argv, options);
    result.exitCode = child.Wait(timeout);
  }
  result.out = ReadFile(options.stdoutPath);
  result.err = ReadFile(options.stderrPath);
  return result;
}

}  // namespace zelko::test
