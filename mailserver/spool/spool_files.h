// Path and file helpers of the mail server: separators, existence, folder
// creation and the file opener through which every spool file is written.
// Failures are values: false, or an empty FilePtr. Paths are used whole: one
// the system refuses (too long, say) fails the call; it is never cut to
// another name.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace zelko::mail {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Turns every "\\" into "/", in place.
void ToNativeSeparators(std::string& path);

// The last part of a "/"-separated path: a spool file's name, which the
// mail log uses as its id.
std::string FileNameOf(std::string_view path);

// True when a file or a folder exists at `path` ("/" or "\\" separators).
bool PathExists(std::string_view path);

// True when the folder exists afterwards; missing parents are created.
bool MakeFolders(std::string_view path);

// True for a name that reception gives a received file: the thread's id in
// decimal, the unique name's clock in base 32 ("0"-"9", "a"-"v"), one ".",
// the process id in base 32 and the random number in decimal (at least one
// digit of each, at most 64 characters).
bool IsReceivedFileName(std::string_view name);

// Removes the received files (IsReceivedFileName) of `folder` that are plain
// files of this process's user last changed before `before`: what a server
// that ended while receiving left in its receive folder. Nothing else in it
// is touched: no link is followed or removed, no folder, no file of another
// user or of another name. Returns how many went.
std::size_t RemoveLeftReceivedFiles(std::string_view folder, std::chrono::system_clock::time_point before);

// Opens `path` in "rb", "r+b", "w+b" or "ab". Modes without "r" create the
// file's missing folders and try once more.
FilePtr OpenFile(std::string_view path, const char* mode);

}  // namespace zelko::mail
