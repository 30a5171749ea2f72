// Atomic whole-file writes (temporary file, fsync, rename); see atomic_file.h.
#include "webserver/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelko::web {
namespace {

// Formats the reason from the current errno, so it must be called before anything else can change
// errno.
bool Fail(std::string* error, const std::string& what) {
  if (error) *error = what + ": " + std::strerror(errno);
  return false;
}

// Loops because write may accept only part of the text. An interrupted write is retried, and a
// write of zero bytes counts as a failure.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteFileAtomically(const std::filesystem::path& path, const std::string& text, std::string* error) {
  // A dot name, so that listings of the folder (mail, web) pass it over.
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return Fail(error, "cannot create a file beside " + path.string());
  bool written = WriteAll(fd, text) && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  // Saved before close, which may change errno, so the reported reason is that of the failed
  // write, chmod or fsync.
  int savedErrno = errno;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    // When only the rename failed, its errno is the reason.
    if (written) savedErrno = errno;
    ::unlink(temp.c_str());
    errno = savedErrno;
    return Fail(error, "cannot write " + path.string());
  }
  return true;
}

}  // namespace zelko::web
