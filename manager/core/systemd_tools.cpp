// Running systemctl and loginctl; see systemd_tools.h. The program gets
// /dev/null as standard input and one pipe for both output streams, which is
// read to its end before the program is reaped, so a chatty program never
// blocks on a full pipe.
#include "manager/core/systemd_tools.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/unique_fd.h"

extern char** environ;

namespace zelko {
namespace {

// More than any answer of these programs; the rest is read and dropped.
constexpr size_t kKeptOutput = 64 * 1024;

struct SpawnActions {
  SpawnActions() { ::posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t actions;
};

void ReadToEnd(int fd, std::string& kept) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (kept.size() < kKeptOutput) kept.append(buffer, std::min(static_cast<size_t>(n), kKeptOutput - kept.size()));
  }
}

}  // namespace

std::string ToolRun::FirstLine() const {
  std::string line = output.substr(0, output.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

ToolRun ProgramSystemdTools::Run(const std::vector<std::string>& args) {
  ToolRun result;
  if (args.empty()) return result;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return result;
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);

  SpawnActions spawn;
  ::posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.get(), 1);
  ::posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.get(), 2);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], &spawn.actions, nullptr, argv.data(), environ) != 0) {
    result.output = std::string(args[0]) + ": not found";
    return result;
  }
  writeEnd.Reset();  // the child holds the only write end now: end of file when it ends
  ReadToEnd(readEnd.get(), result.output);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.ran = true;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // posix_spawnp reports a program it could not execute as exit code 127.
  if (result.exitCode == 127 && result.output.empty()) {
    result.ran = false;
    result.output = std::string(args[0]) + ": cannot be run";
  }
  return result;
}

}  // namespace zelko
