// SpoolWatch: what changed in a spool folder since it was last asked, from
// inotify: the names of files written, moved in or out, or removed. The
// scanner reads those (and the files that fell due) instead of listing the
// folder at every pass.
//
// When the kernel could not keep every event (its queue overflowed), the
// folder itself went or was replaced, or inotify is not there at all, the
// answer says so: the scanner then lists the folder as it always could.
//
// Used by the scanner's thread only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace zelko::mail {

class SpoolWatch {
 public:
  // Watches `folder`; a watch that could not be made answers "list it".
  explicit SpoolWatch(const std::filesystem::path& folder);
  SpoolWatch(const SpoolWatch&) = delete;
  SpoolWatch& operator=(const SpoolWatch&) = delete;

  struct Changes {
    std::vector<std::string> names;  // in the order of their events; a name may repeat
    bool listFolder = false;         // some changes may be missing: list the folder
  };
  // The changes since the last call, without waiting.
  Changes Take();
  bool valid() const { return m_fd.valid() && m_watch >= 0; }

 private:
  UniqueFd m_fd;
  int m_watch = -1;
};

}  // namespace zelko::mail
