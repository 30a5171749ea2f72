// The queue's file operations on the disk; see queue_files.h.
#include "mailserver/queue/queue_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "mailserver/spool/spool_io.h"

namespace zelko::mail {

bool QueueFiles::Replace(const std::string& path, std::string_view bytes) { return ReplaceFile(path, bytes); }

bool QueueFiles::Append(const std::string& path, std::string_view bytes) { return AppendToFile(path, bytes); }

std::optional<std::string> QueueFiles::WriteNew(const std::string& folder,
                                                const std::function<std::optional<std::string>()>& makeName,
                                                std::string_view bytes) {
  return WriteNewFile(folder, makeName, bytes);
}

bool QueueFiles::Rename(const std::string& from, const std::string& to) {
  // std::rename replaces an existing `to`; a false return leaves errno set for the caller.
  return std::rename(from.c_str(), to.c_str()) == 0;
}

// A missing file counts as removed, so removing the same path twice still succeeds.
bool QueueFiles::Remove(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

QueueFiles& RealQueueFiles() {
  // A function-local static: made once on the first call, even with threads, and shared by every
  // queue without files of its own.
  static QueueFiles files;
  return files;
}

}  // namespace zelko::mail
