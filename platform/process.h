// Processes the way the manager needs them: starting a program detached
// (hidden, in a session of its own, standard streams on /dev/null, working
// folder and environment inherited), ending a process by its id, and telling
// which program a process id runs now.
//
// Started programs are children of a short-lived intermediate process, so
// they are reaped by the system when they end and no zombie stays behind.
// Failures are values; nothing throws.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zelko {

// How a Windows process start-up splits a command line: blanks and tabs
// separate words, double quotes group (and are removed), everything else is
// kept as it stands.
std::vector<std::string> SplitWindowsCommandLine(const std::string& line);

// Results of WinExec as the Windows call gives them.
inline constexpr int kExecOutOfResources = 0;
inline constexpr int kExecFileNotFound = 2;
inline constexpr int kExecPathNotFound = 3;
inline constexpr int kExecAccessDenied = 5;
inline constexpr int kExecBadFormat = 11;
inline constexpr int kExecFailed = 31;   // any other failure
inline constexpr int kExecStarted = 33;  // anything above 31 means started

// Splits the line by the Windows rules and starts its first word with all
// words as arguments, without a shell. A first word without "/" is looked for
// in the working folder, then along PATH. Returns a value above 31 once the
// program runs, else the Windows code of the failure: 2 the file is missing,
// 3 its folder is missing, 5 no right to run it, 11 not an executable, 0 out
// of resources, 31 anything else.
int WinExec(const std::string& commandLine);

struct SpawnResult {
  std::optional<pid_t> pid;  // nothing when the program could not be started
  int error = 0;             // errno of the failure
};

// Starts `program` with `args` (args[0] included) detached, as WinExec does.
// With `errorPath`, standard error goes to that file instead (made anew, never
// through a link; /dev/null when it cannot be made), so that a caller can
// show what the program said when it ends at once.
SpawnResult SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                          const std::string& errorPath = "");

// SIGKILL: immediate and unconditional. False when the process cannot be
// signalled (it does not exist, or it is not ours to end).
bool TerminateProcessId(pid_t pid);

// True while the id names a process that has not ended (zombies count as
// ended).
bool ProcessRuns(pid_t pid);

// True when the id names a running process whose program file or first
// argument has the base name `programName`. Used before ending a process that a pid file names, so that
// a stale file never ends another program that got the id since.
bool ProcessRunsProgram(pid_t pid, const std::string& programName);

}  // namespace zelko
