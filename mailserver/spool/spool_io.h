// Whole-file reads and durable appends for the spool's files. Paths may use
// "\\" or "/"; missing folders are created for writes (as OpenFile does).
// Failures are values.
#pragma once

#include <functional>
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

// Replaces the file with `bytes` (flushed to disk) in one atomic exchange,
// but only while it is there: false, with nothing written, when the file is
// gone (taken by someone else a moment before) or cannot be replaced. A
// reader sees the old or the new bytes, never a mix, and a file removed
// meanwhile is never brought back.
bool ReplaceExistingFile(std::string_view path, std::string_view bytes);

// How often WriteNewFile makes a new name after a clash.
inline constexpr int kNewFileTries = 10;

// Writes `bytes` into a new file `folder` + "/" + makeName() (missing
// folders made), flushed to disk. The file is written without a name first
// and then linked under the name, which must not exist yet; so a reader, or
// a crash, never finds a partly written file, and two equal stamps never
// make one file replace another: when the name is taken, a new name is made
// and tried. Returns the new path; nothing when no name can be made, every
// try clashed, or the file cannot be written. (On a file system without
// unnamed files the file is created under its name and written in place.)
//
// With `flush` false nothing is flushed: the caller makes a whole batch of
// new files durable at once with SyncFileSystem (one flush instead of two a
// file); until then a crash may lose them, never leave one partly written.
std::optional<std::string> WriteNewFile(std::string_view folder,
                                        const std::function<std::optional<std::string>()>& makeName,
                                        std::string_view bytes, bool flush = true);

// WriteNewFile with the bytes of the file `source`, copied a buffer at a
// time (never held whole in memory); nothing also when `source` cannot be
// opened or read.
std::optional<std::string> CopyNewFile(std::string_view folder,
                                       const std::function<std::optional<std::string>()>& makeName,
                                       std::string_view source, bool flush = true);

// A further name in `folder` for the file open as `fd` (identical bytes, no
// new inode), made and retried on a clash as by WriteNewFile; not flushed.
// Nothing when the file has no name left or no name can be made.
std::optional<std::string> LinkNewFile(int fd, std::string_view folder,
                                       const std::function<std::optional<std::string>()>& makeName);

// Flushes every file written to the file system that holds `folder`
// (syncfs); false when that fails.
bool SyncFileSystem(std::string_view folder);

// A further name for the file at `existing` under the first free name that
// `makeName` gives in `folder` (link(2)); nothing when no name could be had
// or the file system refuses the link.
std::optional<std::string> LinkNewName(const std::string& existing, std::string_view folder,
                                       const std::function<std::optional<std::string>()>& makeName);

// fsync of a file or folder; true also when it is gone (a file taken and
// delivered meanwhile needs no flush).
bool FlushPath(const std::string& path);

}  // namespace zelko::mail
