// Detached process start, termination and program checks; see process.h.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "platform/fd_io.h"
#include "platform/unique_fd.h"

namespace zelko {
namespace {

// The bytes of a plain value, as a pipe carries it.
template <typename T>
std::string_view AsBytes(const T& value) {
  return std::string_view(reinterpret_cast<const char*>(&value), sizeof value);
}

bool ReadAll(int fd, void* buffer, size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// In the grandchild: streams on /dev/null (standard error in `errorPath`
// when given), default signal handling, exec.
[[noreturn]] void ExecDetached(const char* program, char* const* argv, bool searchPath, int report,
                               const char* errorPath) {
  int devNull = ::open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    if (devNull > 2) ::close(devNull);
  }
  if (errorPath != nullptr) {
    ::unlink(errorPath);
    int errors = ::open(errorPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (errors >= 0) {
      ::dup2(errors, 2);
      if (errors != 2) ::close(errors);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  if (searchPath)
    ::execvp(program, argv);
  else
    ::execv(program, argv);
  int error = errno;
  WriteAll(report, AsBytes(error));
  ::_exit(127);
}

bool HasSlash(const std::string& text) { return text.find('/') != std::string::npos; }

// Windows looks for a bare program name in the current folder before PATH.
std::string ResolveProgram(const std::string& program, bool* searchPath) {
  *searchPath = false;
  if (HasSlash(program)) return program;
  if (::access(program.c_str(), F_OK) == 0) return "./" + program;
  *searchPath = true;
  return program;
}

int ExecErrorToCode(int error, const std::string& program) {
  switch (error) {
    case ENOENT: {
      // A missing folder on the way is "path not found", a missing file in
      // an existing folder "file not found".
      std::string::size_type slash = program.rfind('/');
      if (slash == std::string::npos || slash == 0) return kExecFileNotFound;
      struct stat info {};
      std::string folder = program.substr(0, slash);
      return (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) ? kExecFileNotFound : kExecPathNotFound;
    }
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kExecPathNotFound;
    case EACCES:
    case EPERM:
      return kExecAccessDenied;
    case ENOEXEC:
    case ELIBBAD:
    case EISDIR:
      return kExecBadFormat;
    case ENOMEM:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
      return kExecOutOfResources;
    default:
      return kExecFailed;
  }
}

std::string BaseName(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<std::string> SplitWindowsCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

SpawnResult SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                          const std::string& errorPath) {
  bool searchPath = false;
  std::string resolved = ResolveProgram(program, &searchPath);
  // Everything the children need is prepared before fork.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // Two pipes, as the two writers race: the intermediate process sends the
  // program's id, the program's process an exec failure (a clean exec closes
  // its end without a word).
  int idFds[2], execFds[2];
  if (::pipe2(idFds, O_CLOEXEC) != 0) return {std::nullopt, errno};
  UniqueFd idRead(idFds[0]), idWrite(idFds[1]);
  if (::pipe2(execFds, O_CLOEXEC) != 0) return {std::nullopt, errno};
  UniqueFd execRead(execFds[0]), execWrite(execFds[1]);
  pid_t middle = ::fork();
  if (middle < 0) return {std::nullopt, errno};
  if (middle == 0) {
    // The intermediate process: a new session, the program's process, and
    // its id back to the caller; then it ends, so the system reaps the
    // program.
    ::setsid();
    pid_t child = ::fork();
    if (child == 0)
      ExecDetached(resolved.c_str(), argv.data(), searchPath, execWrite.get(),
                   errorPath.empty() ? nullptr : errorPath.c_str());
    int error = child < 0 ? errno : 0;
    WriteAll(idWrite.get(), AsBytes(child));
    WriteAll(idWrite.get(), AsBytes(error));
    ::_exit(0);
  }
  idWrite.Reset();
  execWrite.Reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t child = -1;
  int error = 0;
  if (!ReadAll(idRead.get(), &child, sizeof child) || !ReadAll(idRead.get(), &error, sizeof error))
    return {std::nullopt, EAGAIN};
  if (child < 0) return {std::nullopt, error != 0 ? error : EAGAIN};
  if (ReadAll(execRead.get(), &error, sizeof error)) return {std::nullopt, error};
  return {child, 0};
}

int WinExec(const std::string& commandLine) {
  std::vector<std::string> words = SplitWindowsCommandLine(commandLine);
  if (words.empty()) return kExecFileNotFound;
  SpawnResult result = SpawnDetached(words[0], words);
  if (result.pid) return kExecStarted;
  return ExecErrorToCode(result.error, words[0]);
}

bool TerminateProcessId(pid_t pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

bool ProcessRuns(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::string::size_type close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

bool ProcessRunsProgram(pid_t pid, const std::string& programName) {
  if (!ProcessRuns(pid)) return false;
  std::string proc = "/proc/" + std::to_string(pid);
  char target[4096];
  ssize_t length = ::readlink((proc + "/exe").c_str(), target, sizeof target - 1);
  if (length > 0) {
    std::string exe(target, static_cast<size_t>(length));
    const std::string deleted = " (deleted)";  // the program file was replaced since
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
      exe.resize(exe.size() - deleted.size());
    if (BaseName(exe) == programName) return true;
  }
  // A program started through a link shows the link's target as its file;
  // its first argument still carries the name it was started by.
  std::ifstream cmdline(proc + "/cmdline");
  std::string first;
  std::getline(cmdline, first, '\0');
  return !first.empty() && BaseName(first) == programName;
}

}  // namespace zelko
