// The instance folder's own files: preparation, pid files, stop request.
#include "webserver/instance_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/instance_layout.h"
#include "platform/atomic_file.h"
#include "userdb/user_file.h"

namespace zelko::web {

bool InstanceFolder::Exists() const {
  // The error_code overload keeps a failing check, such as no access or no such path, from
  // throwing: it simply yields false.
  std::error_code ec;
  return std::filesystem::is_directory(m_folder, ec);
}

bool InstanceFolder::Prepare(std::string* error) const {
  std::error_code ec;
  // create_directories also makes every missing parent, so this one call creates data/ and its
  // mail folder. Folders that already exist are no error.
  std::filesystem::create_directories(MailFolderOf(m_folder), ec);
  if (ec) {
    *error = "Cannot create " + MailFolderOf(m_folder) + ": " + ec.message();
    return false;
  }
  std::string reason;
  if (!userdb::EnsureUserFile(m_folder, &reason)) {
    *error = "Cannot create the user file: " + reason;
    return false;
  }
  return true;
}

bool InstanceFolder::Lock(std::string* error) {
  std::string data = DataFolderOf(m_folder);
  // The descriptor of data/ itself carries the lock. O_CLOEXEC keeps it out of programs the
  // process executes, while forked children still share it.
  UniqueFd folder(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    *error = "Cannot open " + data + ": " + std::strerror(errno);
    return false;
  }
  int rc;
  // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting. Only an
  // interrupted call is retried.
  while ((rc = ::flock(folder.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    *error = errno == EWOULDBLOCK ? "Instance folder " + m_folder + " is in use: a running instance holds its lock"
                                  : "Cannot lock " + data + ": " + std::strerror(errno);
    return false;
  }
  // Moving the descriptor into m_lock keeps the lock for as long as this object lives.
  m_lock = std::move(folder);
  return true;
}

bool InstanceFolder::WritePidFiles(pid_t parent, const std::vector<pid_t>& children, std::string* error) const {
  std::string childText;
  for (pid_t child : children) childText += std::to_string(child) + "\n";
  // The parent pid file is written first, and the child file only when that succeeded, so error
  // holds the first failure. An empty child list gives an empty child file.
  return WriteFileAtomically(ParentPidFileOf(m_folder), std::to_string(parent) + "\n", error) &&
         WriteFileAtomically(ChildPidFileOf(m_folder), childText, error);
}

// unlink both checks for the request and consumes it: any failure, including a missing file,
// yields false.
bool InstanceFolder::TakeStopRequest() const { return ::unlink(StopRequestOf(m_folder).c_str()) == 0; }

}  // namespace zelko::web
