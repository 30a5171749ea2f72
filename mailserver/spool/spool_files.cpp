// Path, folder and file helpers over POSIX calls.
#include "mailserver/spool/spool_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  // A path that exists but is not a folder, such as a file of that name, fails.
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

// With no "/" find_last_of gives npos, and npos + 1 wraps to 0. So "abc" yields "abc" and
// "s_spool/123" yields "123".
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
  // One mkdir is enough when the parent exists; only when it fails are the prefixes walked.
  if (CreateFolder(folder)) return true;
  // The search starts at 1, so an absolute path's leading "/" gives no empty parent. "a/b/c" makes
  // "a", then "a/b", then "a/b/c".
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
  // Making folders cannot help a read, so only a failed open in a mode without "r" goes on. A file
  // right under "/" (slash at 0) has no folder to make.
  if (file || std::strchr(mode, 'r') != nullptr) return file;
  std::size_t slash = native.rfind('/');
  if (slash == std::string::npos || slash == 0) return file;
  if (!MakeFolders(native.substr(0, slash))) return file;
  return FilePtr(std::fopen(native.c_str(), mode));
}

bool IsReceivedFileName(std::string_view name) {
  auto decimal = [](char c) { return c >= '0' && c <= '9'; };
  auto base32 = [&decimal](char c) { return decimal(c) || (c >= 'a' && c <= 'v'); };
  const std::size_t dot = name.find('.');
  if (name.size() > 64 || dot == std::string_view::npos || name.find('.', dot + 1) != std::string_view::npos)
    return false;
  const std::string_view before = name.substr(0, dot), after = name.substr(dot + 1);
  // For "12k3.a7": "12k3" starts with a digit and is all base 32, and "a7" ends with a digit, so
  // the name passes. "1.5" fails because its first part is too short.
  if (before.size() < 2 || !decimal(before.front())) return false;  // thread id, then the clock
  if (after.empty() || !decimal(after.back())) return false;        // the random number ends it
  return std::all_of(before.begin(), before.end(), base32) && std::all_of(after.begin(), after.end(), base32);
}

std::size_t RemoveLeftReceivedFiles(std::string_view folder, std::chrono::system_clock::time_point before) {
  std::string path = NativeCopy(folder);
  // O_NOFOLLOW refuses a receive folder that is a link. After fdopendir the DIR owns the
  // descriptor and closedir closes it, so only a failed fdopendir closes it by hand.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
  if (!dir) {
    ::close(fd);
    return 0;
  }
  const std::time_t limit = std::chrono::system_clock::to_time_t(before);
  const uid_t user = ::geteuid();
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!IsReceivedFileName(entry->d_name)) continue;
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW stats a link itself, which S_ISREG then skips. Times compare in whole
    // seconds, and a file changed in the limit's second or later stays.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != user || info.st_mtime >= limit) continue;
    if (::unlinkat(::dirfd(dir.get()), entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace zelko::mail
