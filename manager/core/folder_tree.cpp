// Folder creation and deletion; see folder_tree.h. Deletion works on folder
// descriptors opened with O_NOFOLLOW, so a link that is swapped in while the
// tree is worked through is still never entered.
#include "manager/core/folder_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/unique_fd.h"

namespace zelko {
namespace {

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool MakeFolder(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0; }

struct Entry {
  std::string name;
  bool folder;  // a real folder, not a link to one
};

// The entries of an open folder but "." and ".."; nothing on failure.
std::optional<std::vector<Entry>> List(int folderFd) {
  int copy = ::dup(folderFd);
  if (copy < 0) return std::nullopt;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  ::rewinddir(dir);
  std::vector<Entry> entries;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat info {};
    bool folder = ::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    entries.push_back({entry->d_name, folder});
  }
  ::closedir(dir);
  return entries;
}

bool DeleteContent(int folderFd) {
  std::optional<std::vector<Entry>> first = List(folderFd);
  if (!first) return false;
  for (const Entry& entry : *first)
    if (!entry.folder) ::unlinkat(folderFd, entry.name.c_str(), 0);  // failures are left in place
  std::optional<std::vector<Entry>> second = List(folderFd);
  if (!second) return false;
  for (const Entry& entry : *second) {
    if (!entry.folder) continue;
    UniqueFd sub(::openat(folderFd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.valid()) DeleteContent(sub.get());
    ::unlinkat(folderFd, entry.name.c_str(), AT_REMOVEDIR);
  }
  return true;
}

}  // namespace

bool CreateDirectoryChain(const std::string& folder) {
  if (Exists(folder)) return true;
  if (MakeFolder(folder)) return true;
  for (std::string::size_type slash = folder.find('/', 1); slash != std::string::npos;
       slash = folder.find('/', slash + 1)) {
    std::string part = folder.substr(0, slash);
    if (!Exists(part) && !MakeFolder(part)) return false;
  }
  return MakeFolder(folder);
}

bool CreateParentFolders(const std::string& filePath) {
  std::string::size_type slash = filePath.rfind('/');
  if (slash == std::string::npos) return false;
  return CreateDirectoryChain(slash == 0 ? "/" : filePath.substr(0, slash));
}

bool DeleteFolderTree(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    ::unlink(folder.c_str());  // a file or a link goes; a folder we cannot enter stays
    return true;
  }
  return DeleteContent(fd.get());
}

bool RemoveFolder(const std::string& folder) {
  if (!DeleteFolderTree(folder)) return false;
  ::rmdir(folder.c_str());
  return true;
}

}  // namespace zelko
