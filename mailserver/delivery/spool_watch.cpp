// inotify over a spool folder; see spool_watch.h.
#include "mailserver/delivery/spool_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelko::mail {
namespace {

// A retry file comes by rename (IN_MOVED_TO), as a link to a file written
// unnamed (IN_CREATE), or written in place (IN_CLOSE_WRITE; its IN_CREATE
// may come while it is still empty, and the scanner reads it again then).
constexpr std::uint32_t kEvents =
    IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

SpoolWatch::SpoolWatch(const std::filesystem::path& folder) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (m_fd.valid()) m_watch = ::inotify_add_watch(m_fd.get(), folder.c_str(), kEvents);
}

SpoolWatch::Changes SpoolWatch::Take() {
  Changes changes;
  if (!valid()) {
    changes.listFolder = true;
    return changes;
  }
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(m_fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EAGAIN: nothing more now
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof(inotify_event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      if (event.mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        changes.listFolder = true;
        continue;
      }
      if (event.len > 0) changes.names.emplace_back(name, ::strnlen(name, event.len));
    }
  }
  return changes;
}

}  // namespace zelko::mail
