// qzctl: the manager's commands from a shell. It works where the manager
// works (manager/core/working_folder.h), whatever folder it is started in,
// and records that folder as the source folder; a relative instance path is
// read from the caller's folder:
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
#include <filesystem>
#include <string>
#include <vector>

namespace zelko::cli {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// `args` without the program name; `terminal`: questions may be asked on `in`;
// `callerFolder`: the folder qzctl was started in (empty when unreadable).
// The current folder is the working folder already.
int RunQzctl(const std::vector<std::string>& args, bool terminal, std::FILE* in, std::FILE* out, std::FILE* err,
             const std::filesystem::path& callerFolder);

}  // namespace zelko::cli
