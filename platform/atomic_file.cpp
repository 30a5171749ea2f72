// Atomic whole-file writes (temporary file, fsync, rename); see atomic_file.h.
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fd_io.h"
#include "platform/unique_fd.h"

namespace zelko {
namespace {

bool Fail(std::string* error, const std::string& what, int code) {
  if (error != nullptr) *error = what + ": " + std::strerror(code);
  return false;
}

}  // namespace

bool WriteFileAtomically(const std::filesystem::path& path, std::string_view data, std::string* error,
                         std::string_view tempPrefix, mode_t mode) {
  // A bare file name has an empty parent, so "." is used. For "list" the temporary file is
  // "./.list.XXXXXX", and that folder is the one flushed at the end.
  std::filesystem::path folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::string temp = (folder / (std::string(tempPrefix) + path.filename().string() + ".XXXXXX")).string();
  // mkstemp fills in the XXXXXX inside temp's buffer, so temp afterwards names the created file
  // for rename and unlink.
  UniqueFd fd(::mkstemp(temp.data()));
  if (!fd.valid()) return Fail(error, "cannot create a file beside " + path.string(), errno);
  // The chain stops at its first failing step, and errno is saved at once so that step's cause is
  // the one reported.
  bool written = WriteAll(fd.get(), data) && ::fchmod(fd.get(), mode) == 0 && ::fsync(fd.get()) == 0;
  int code = errno;
  // release() hands the descriptor to close so UniqueFd does not close it twice. A close error
  // replaces the code only when everything before it succeeded.
  if (::close(fd.release()) != 0 && written) {
    written = false;
    code = errno;
  }
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
    written = false;
    code = errno;
  }
  if (!written) {
    ::unlink(temp.c_str());
    return Fail(error, "cannot write " + path.string(), code);
  }
  // Flushing the folder makes the rename itself durable. If that fails, the call still succeeds.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return true;
}

}  // namespace zelko
