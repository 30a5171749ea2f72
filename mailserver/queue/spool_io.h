// Whole-file reads and durable appends for the spool's files. Paths may use
// "\\" or "/"; missing folders are created for writes (as OpenFile does).
// Failures are values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelko::mail {

// Every byte of a file; nothing when it cannot be opened or read.
std::optional<std::string> ReadWholeFile(std::string_view path);

// Appends `bytes` (possibly none, which only creates the file) and flushes
// them to disk; false when the file cannot be opened or written.
bool AppendToFile(std::string_view path, std::string_view bytes);

// Replaces the file atomically with `bytes`, flushed to disk; missing
// folders are created first. False when that fails (the old file stays).
bool ReplaceFile(std::string_view path, std::string_view bytes);

}  // namespace zelko::mail
