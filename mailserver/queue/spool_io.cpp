// File helpers over OpenFile (mail_files.h) and WriteFileAtomically.
#include "mailserver/queue/spool_io.h"

#include <unistd.h>

#include <cstdio>

#include "mailserver/mail_files.h"
#include "platform/atomic_file.h"

namespace zelko::mail {

// Reads in 4096-byte chunks until a read comes back short, which happens both at end of file and
// on an error; ferror then tells the two apart. An empty file gives an empty string.
std::optional<std::string> ReadWholeFile(std::string_view path) {
  FilePtr file = OpenFile(path, "rb");
  if (!file) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  for (;;) {
    std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    bytes.append(chunk, n);
    if (n < sizeof chunk) break;
  }
  if (std::ferror(file.get())) return std::nullopt;
  return bytes;
}

bool AppendToFile(std::string_view path, std::string_view bytes) {
  FilePtr file = OpenFile(path, "ab");
  if (!file) return false;
  // An empty `bytes` skips the write, so the open alone creates the file. Flush and fsync still
  // run when the write failed; the results are combined afterwards.
  bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
  written = std::fflush(file.get()) == 0 && written;
  return ::fsync(::fileno(file.get())) == 0 && written;
}

bool ReplaceFile(std::string_view path, std::string_view bytes) {
  std::string native(path);
  ToNativeSeparators(native);
  std::size_t slash = native.rfind('/');
  // Folders are made only when the path has a folder part: a name without a slash, or one directly
  // under "/", has none to create.
  if (slash != std::string::npos && slash != 0 && !MakeFolders(native.substr(0, slash))) return false;
  return WriteFileAtomically(native, bytes, nullptr);
}

}  // namespace zelko::mail
