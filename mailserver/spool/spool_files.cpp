// Path, folder and file helpers over POSIX calls.
#include "mailserver/spool/spool_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace zelko::mail {
namespace {

constexpr mode_t kFolderMode = 0777;  // narrowed by the umask

bool IsFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Created here, or by someone else meanwhile (another thread making the
// same path): either way the folder is there.
bool CreateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), kFolderMode) == 0) return true;
  return errno == EEXIST && IsFolder(path);
}

std::string NativeCopy(std::string_view path) {
  std::string copy(path);
  ToNativeSeparators(copy);
  return copy;
}

}  // namespace

void ToNativeSeparators(std::string& path) {
  for (char& c : path)
    if (c == '\\') c = '/';
}

std::string FileNameOf(std::string_view path) { return std::string(path.substr(path.find_last_of('/') + 1)); }

bool PathExists(std::string_view path) {
  std::string native(path);
  ToNativeSeparators(native);
  struct stat info {};
  return ::stat(native.c_str(), &info) == 0;
}

bool MakeFolders(std::string_view path) {
  std::string folder = NativeCopy(path);
  if (folder.empty()) return false;
  if (PathExists(folder)) return true;
  if (CreateFolder(folder)) return true;
  for (std::size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1)) {
    std::string parent = folder.substr(0, at);
    if (!PathExists(parent) && !CreateFolder(parent)) return false;
  }
  return CreateFolder(folder);
}

FilePtr OpenFile(std::string_view path, const char* mode) {
  std::string native(path);
  ToNativeSeparators(native);
  FilePtr file(std::fopen(native.c_str(), mode));
  if (file || std::strchr(mode, 'r') != nullptr) return file;
  std::size_t slash = native.rfind('/');
  if (slash == std::string::npos || slash == 0) return file;
  if (!MakeFolders(native.substr(0, slash))) return file;
  return FilePtr(std::fopen(native.c_str(), mode));
}

std::size_t RemoveFilesChangedBefore(std::string_view folder, std::chrono::system_clock::time_point before) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(NativeCopy(folder).c_str()), &::closedir);
  if (!dir) return 0;
  const std::time_t limit = std::chrono::system_clock::to_time_t(before);
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    struct stat info {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode) || info.st_mtime >= limit) continue;
    if (::unlinkat(::dirfd(dir.get()), entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace zelko::mail
