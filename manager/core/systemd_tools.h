// SystemdTools: how the manager talks to systemd, through its own command
// line programs `systemctl` and `loginctl`, so that everything the user can
// see (the units, lingering) is done as the user would do it in a shell.
//
// The interface is the seam: ProgramSystemdTools runs the programs found
// along PATH; tests put stand-ins first on PATH, or give another
// implementation. A run waits for the program to end and returns its exit
// code with what it printed (standard output and standard error together).
// Failures are values; nothing throws. Any thread, one run at a time per
// object.
#pragma once

#include <string>
#include <vector>

namespace zelko {

inline constexpr const char* kSystemctlProgram = "systemctl";
inline constexpr const char* kLoginctlProgram = "loginctl";

struct ToolRun {
  bool ran = false;    // the program could be started
  int exitCode = -1;   // its exit code; -1 when it did not run or ended by a signal
  std::string output;  // standard output and standard error, as printed

  bool Succeeded() const { return ran && exitCode == 0; }
  // The first line printed (trimmed), for messages.
  std::string FirstLine() const;
};

class SystemdTools {
 public:
  virtual ~SystemdTools() = default;
  // Runs args[0] (a program name, looked up along PATH) with all of `args`.
  virtual ToolRun Run(const std::vector<std::string>& args) = 0;
};

class ProgramSystemdTools final : public SystemdTools {
 public:
  ToolRun Run(const std::vector<std::string>& args) override;
};

}  // namespace zelko
