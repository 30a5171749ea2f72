// qzctl: thin main over the manager core; see manager/cli/qzctl.h.
#include <unistd.h>

#include <cstdio>

#include "manager/cli/qzctl.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool terminal = ::isatty(0) != 0 && ::isatty(1) != 0;
  return zelko::cli::RunQzctl(args, terminal, stdin, stdout, stderr);
}
