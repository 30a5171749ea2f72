// qzctl: thin main over the manager core; see manager/cli/qzctl.h. It works
// in the manager's working folder (working_folder.h), whatever folder it is
// started from; paths on its command line are read from the caller's folder.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "manager/cli/qzctl.h"
#include "manager/core/working_folder.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool terminal = ::isatty(0) != 0 && ::isatty(1) != 0;
  std::error_code error;
  const std::filesystem::path callerFolder = std::filesystem::current_path(error);
  std::string whyNot;
  if (!zelko::EnterWorkingFolder(&whyNot)) {
    std::fprintf(stderr, "qzctl: %s\n", whyNot.c_str());
    return zelko::cli::kExitFailed;
  }
  return zelko::cli::RunQzctl(args, terminal, stdin, stdout, stderr, callerFolder);
}
