// Small readers of the files the web server leaves: one line of a pid file,
// and the start report shown to the operator.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "manager/core/operator.h"

namespace zelko {

// Reads up to a line feed, the end of the file or the byte 0x04, none of
// which is kept; carriage returns are skipped. Nothing when the file ends
// before any character; otherwise the characters read (possibly none).
std::optional<std::string> ReadPidLine(std::FILE* file);

// A line of decimal digits as a process id; nothing for anything else
// (empty, signs, blanks, letters, 0, out of range).
std::optional<pid_t> ParsePid(const std::string& line);

// Shows the whole text of the file, or "Can't Starting Zelko Service" when
// it is missing or unreadable.
void ShowStartLog(const std::string& path, Operator& op);

}  // namespace zelko
