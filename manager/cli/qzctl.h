// qzctl: the manager's commands from a shell, run from the source folder
// like the manager (the folder is recorded as the source folder):
//
//   qzctl [--yes|--no] list [--json]
//   qzctl [--yes|--no] start ROW | stop ROW | remove ROW
//   qzctl [--yes|--no] install PATH PORT [DESCRIPTION]
//   qzctl [--yes|--no] info ROW --port N [--description TEXT]
//   qzctl [--yes|--no] ping PORT
//
// ROW is a row's first column (the instance folder, "zelkomail",
// "zelkochat") or its port. Exit codes: 0 done, 1 refused or failed, 2 bad
// usage or a question nobody could answer.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace zelko::cli {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// `args` without the program name; `terminal`: questions may be asked on `in`.
int RunQzctl(const std::vector<std::string>& args, bool terminal, std::FILE* in, std::FILE* out, std::FILE* err);

}  // namespace zelko::cli
