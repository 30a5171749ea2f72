// File helpers over OpenFile (spool_files.h) and WriteFileAtomically.
#include "mailserver/spool/spool_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "mailserver/spool/spool_files.h"
#include "platform/atomic_file.h"
#include "platform/fd_io.h"
#include "platform/unique_fd.h"

namespace zelko::mail {

// Reads 4096-byte chunks until a short read, which ends the loop both at end of file and on an
// error; ferror tells the two apart. A 5000-byte file takes 4096 then 904 bytes; an empty file
// gives an empty string, not nothing.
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
  // Empty bytes skip fwrite, but the file is still opened and so created.
  bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
  // fflush must move stdio's buffer to the kernel before fsync puts it on disk. Each step runs
  // even after an earlier one failed, and any failure makes the result false.
  written = std::fflush(file.get()) == 0 && written;
  return ::fsync(::fileno(file.get())) == 0 && written;
}

bool ReplaceFile(std::string_view path, std::string_view bytes) {
  std::string native(path);
  ToNativeSeparators(native);
  std::size_t slash = native.rfind('/');
  if (slash != std::string::npos && slash != 0 && !MakeFolders(native.substr(0, slash))) return false;
  return WriteFileAtomically(native, bytes, nullptr, ".", 0600);  // for the server's user only
}

bool ReplaceExistingFile(std::string_view path, std::string_view bytes) {
  std::string native(path);
  ToNativeSeparators(native);
  std::size_t slash = native.rfind('/');
  std::string folder = slash == std::string::npos ? "." : native.substr(0, slash);
  std::string name = slash == std::string::npos ? native : native.substr(slash + 1);
  // A hidden name without the file's own ending: no scanner takes it.
  std::string temporary = folder + "/." + name + ".new.XXXXXX";
  // The temporary lies in the file's own folder because the exchange below works only within one
  // file system. mkostemp fills in the XXXXXX in place (hence data()) and creates the file
  // exclusively. "s_spool/123.try" gives "s_spool/.123.try.new." plus six characters.
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return false;
  bool ok = WriteAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  // release hands the descriptor to close so UniqueFd does not close it again, and a failed close
  // counts as a failed write.
  ok = ::close(fd.release()) == 0 && ok;
  // RENAME_EXCHANGE swaps two names that both exist and fails when the target is gone, so a file
  // removed meanwhile is never recreated.
  ok = ok && ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, native.c_str(), RENAME_EXCHANGE) == 0;
  ::unlink(temporary.c_str());  // the old bytes after an exchange, else the unused new ones
  return ok;
}

namespace {

using Writer = std::function<bool(int fd)>;

bool WriteAllAndSync(int fd, const Writer& write, bool flush = true) {
  // With flush false the bytes reach the kernel only; making them durable is left to the caller.
  return write(fd) && (!flush || ::fsync(fd) == 0);
}

// Copies the bytes of `source` from its start into `fd`, a buffer at a
// time: a message is never held whole in memory.
bool CopyFrom(int source, int fd) {
  char buffer[64 * 1024];
  for (off_t at = 0;;) {
    // pread at an explicit offset reads from the start whatever the descriptor's position is, and
    // leaves that position unmoved. An interrupted read is retried at the same offset.
    ssize_t n = ::pread(source, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(fd, std::string_view(buffer, static_cast<std::size_t>(n)))) return false;
    at += n;
  }
}

// Links the file behind `fd` under the first free name that `makeName`
// gives in `folder`.
std::optional<std::string> LinkUnderFreeName(int fd, const std::string& folder,
                                             const std::function<std::optional<std::string>()>& makeName) {
  // Linking /proc/self/fd/N with AT_SYMLINK_FOLLOW gives the open file itself a name in the
  // folder, even an unnamed O_TMPFILE one; this needs /proc mounted.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < kNewFileTries; ++attempt) {
    auto name = makeName();
    if (!name) return std::nullopt;
    std::string candidate = folder + "/" + *name;
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) return candidate;
    // Only a taken name is worth a new try. Any other error ends the search, as does makeName
    // giving nothing.
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// Creates the file under its name and writes it in place: a crash while
// writing leaves a partial file. Only for file systems without unnamed files.
std::optional<std::string> WriteNamedInPlace(const std::string& folder,
                                             const std::function<std::optional<std::string>()>& makeName,
                                             const Writer& write) {
  for (int attempt = 0; attempt < kNewFileTries; ++attempt) {
    auto name = makeName();
    if (!name) return std::nullopt;
    std::string path = folder + "/" + *name;
    // O_EXCL never overwrites a file of that name; a clash asks makeName again, up to
    // kNewFileTries times.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    // Flushed whatever the caller's flush says, since WriteAllAndSync gets its default here. A
    // failed write or close leaves a partial file, which is removed below.
    bool written = WriteAllAndSync(fd.get(), write);
    if (::close(fd.release()) != 0) written = false;
    if (!written) {
      ::unlink(path.c_str());
      return std::nullopt;
    }
    return path;
  }
  return std::nullopt;
}

// An unnamed file in `folder` (O_TMPFILE); invalid when the folder cannot
// have one (errno tells why).
UniqueFd OpenUnnamed(const std::string& folder) {
  // The file has no name until it is linked, so closing it unlinked drops its bytes.
  return UniqueFd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
}

std::optional<std::string> WriteNewFileWith(std::string_view folder,
                                            const std::function<std::optional<std::string>()>& makeName,
                                            const Writer& write, bool flush) {
  std::string native(folder);
  ToNativeSeparators(native);
  UniqueFd fd = OpenUnnamed(native);
  // ENOENT means the folder is missing: it is made and the open is tried once more.
  if (!fd.valid() && errno == ENOENT && MakeFolders(native)) fd = OpenUnnamed(native);
  std::optional<std::string> path;
  if (fd.valid()) {
    // Written (and flushed) without a name, then linked whole under the
    // first name that is free: a crash leaves the complete file or none.
    if (!WriteAllAndSync(fd.get(), write, flush)) return std::nullopt;
    path = LinkUnderFreeName(fd.get(), native, makeName);
  } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
    path = WriteNamedInPlace(native, makeName, write);
  }
  if (!path) return std::nullopt;
  if (flush) {
    // Flushing the folder makes the new name itself durable. Its outcome does not change the
    // result.
    UniqueFd dir(::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());
  }
  return path;
}

}  // namespace

std::optional<std::string> WriteNewFile(std::string_view folder,
                                        const std::function<std::optional<std::string>()>& makeName,
                                        std::string_view bytes, bool flush) {
  return WriteNewFileWith(
      folder, makeName, [bytes](int fd) { return WriteAll(fd, bytes); }, flush);
}

std::optional<std::string> CopyNewFile(std::string_view folder,
                                       const std::function<std::optional<std::string>()>& makeName,
                                       std::string_view source, bool flush) {
  std::string native(source);
  ToNativeSeparators(native);
  // The source is opened once, before any name is made, so a missing source makes nothing; it
  // closes when this call returns.
  UniqueFd from(::open(native.c_str(), O_RDONLY | O_CLOEXEC));
  if (!from.valid()) return std::nullopt;
  return WriteNewFileWith(
      folder, makeName, [&from](int fd) { return CopyFrom(from.get(), fd); }, flush);
}

std::optional<std::string> LinkNewFile(int fd, std::string_view folder,
                                       const std::function<std::optional<std::string>()>& makeName) {
  std::string native(folder);
  ToNativeSeparators(native);
  return LinkUnderFreeName(fd, native, makeName);
}

bool SyncFileSystem(std::string_view folder) {
  std::string native(folder);
  ToNativeSeparators(native);
  UniqueFd dir(::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.valid() && ::syncfs(dir.get()) == 0;
}

bool FlushPath(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A missing file counts as flushed; any other open failure does not. O_RDONLY opens folders as
  // well as files.
  if (!fd.valid()) return errno == ENOENT;
  return ::fsync(fd.get()) == 0;
}

std::optional<std::string> LinkNewName(const std::string& existing, std::string_view folder,
                                       const std::function<std::optional<std::string>()>& makeName) {
  std::string native(folder);
  ToNativeSeparators(native);
  for (int attempt = 0; attempt < kNewFileTries; ++attempt) {
    auto name = makeName();
    if (!name) return std::nullopt;
    std::string candidate = native + "/" + *name;
    // link(2) on a path names whatever file is at `existing` now, unlike LinkNewFile, which names
    // the file behind a descriptor.
    if (::link(existing.c_str(), candidate.c_str()) == 0) return candidate;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zelko::mail
