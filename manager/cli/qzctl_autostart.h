// qzctl autostart: which rows start with the computer, as systemd user
// services (manager/core/autostart.h):
//
//   qzctl autostart                 every row: folder, port, on or off, unit
//   qzctl autostart on ROW...       make the rows start with the computer
//   qzctl autostart off ROW...      and no longer
//
// ROW is named as for qzctl start. Every row is looked up before anything
// changes; without a systemd user instance nothing changes at all. After
// rows were turned on, lingering is turned on where the user may, else the
// command an administrator runs is printed; the listing keeps printing that
// the rows start only at login until lingering is on.
//
// Exit codes as qzctl's: 0 done, 1 refused or failed, 2 bad usage.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "manager/cli/cli_operator.h"
#include "manager/core/qz_manager_doc.h"

namespace zelko::cli {

// The row a user's name for it means (as qzctl start finds it), or nothing.
using RowFinder = std::function<std::optional<size_t>(const std::string&)>;

// `words` after "autostart"; the document's rows are loaded.
int RunAutostartCommand(const std::vector<std::string>& words, CQzManagerDoc& doc, CliOperator& op,
                        const RowFinder& findRow, std::FILE* out, std::FILE* err);

}  // namespace zelko::cli
