// Cabinet extraction on libmspack; see cabinet.h. The reader does all its
// file work through the callbacks below, on plain file descriptors; files it
// creates are never opened through a symbolic link.
#include "manager/core/cabinet.h"

#include <fcntl.h>
#include <mspack.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include "manager/core/folder_tree.h"
#include "platform/fd_io.h"

namespace zelko {
namespace {

// libmspack's file handle is ours to define.
struct FileHandle {
  int fd;
};

mspack_file* OpenFile(mspack_system*, const char* name, int mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case MSPACK_SYS_OPEN_READ:
      flags |= O_RDONLY;
      break;
    case MSPACK_SYS_OPEN_WRITE:
      flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
      break;
    case MSPACK_SYS_OPEN_UPDATE:
      flags |= O_RDWR | O_NOFOLLOW;
      break;
    case MSPACK_SYS_OPEN_APPEND:
      flags |= O_WRONLY | O_APPEND | O_NOFOLLOW;
      break;
    default:
      return nullptr;
  }
  int fd = ::open(name, flags, 0666);
  if (fd < 0) return nullptr;
  auto* handle = new (std::nothrow) FileHandle{fd};
  if (handle == nullptr) ::close(fd);
  return reinterpret_cast<mspack_file*>(handle);
}

void CloseFile(mspack_file* file) {
  auto* handle = reinterpret_cast<FileHandle*>(file);
  if (handle == nullptr) return;
  ::close(handle->fd);
  delete handle;
}

int ReadFile(mspack_file* file, void* buffer, int bytes) {
  auto* handle = reinterpret_cast<FileHandle*>(file);
  if (handle == nullptr || bytes < 0) return -1;
  for (;;) {
    ssize_t n = ::read(handle->fd, buffer, static_cast<size_t>(bytes));
    if (n < 0 && errno == EINTR) continue;
    return static_cast<int>(n);
  }
}

int WriteFile(mspack_file* file, void* buffer, int bytes) {
  auto* handle = reinterpret_cast<FileHandle*>(file);
  if (handle == nullptr || bytes < 0) return -1;
  return WriteAll(handle->fd, std::string_view(static_cast<char*>(buffer), static_cast<std::size_t>(bytes))) ? bytes
                                                                                                             : -1;
}

int SeekFile(mspack_file* file, off_t offset, int mode) {
  auto* handle = reinterpret_cast<FileHandle*>(file);
  if (handle == nullptr) return -1;
  int whence = mode == MSPACK_SYS_SEEK_START ? SEEK_SET : mode == MSPACK_SYS_SEEK_CUR ? SEEK_CUR : SEEK_END;
  return ::lseek(handle->fd, offset, whence) < 0 ? -1 : 0;
}

off_t TellFile(mspack_file* file) {
  auto* handle = reinterpret_cast<FileHandle*>(file);
  return handle == nullptr ? -1 : ::lseek(handle->fd, 0, SEEK_CUR);
}

void Message(mspack_file*, const char*, ...) {}  // the reader's remarks are not shown

void* Allocate(mspack_system*, size_t bytes) { return std::malloc(bytes); }
void Free(void* block) { std::free(block); }
void Copy(void* from, void* to, size_t bytes) { std::memmove(to, from, bytes); }

mspack_system g_system = {OpenFile, CloseFile, ReadFile, WriteFile, SeekFile, TellFile,
                          Message,  Allocate,  Free,     Copy,      nullptr};

struct DecompressorDeleter {
  void operator()(mscab_decompressor* cabd) const { mspack_destroy_cab_decompressor(cabd); }
};

// The stored MS-DOS date and time (local time) as the file's last-write
// time; the last-access time is left alone. Nothing is set when the date
// cannot be converted.
void SetStoredTime(const std::string& path, const mscabd_file& file) {
  std::tm local{};
  local.tm_year = file.date_y - 1900;
  local.tm_mon = file.date_m - 1;
  local.tm_mday = file.date_d;
  local.tm_hour = file.time_h;
  local.tm_min = file.time_m;
  local.tm_sec = file.time_s;
  local.tm_isdst = -1;
  std::time_t when = std::mktime(&local);
  if (when == static_cast<std::time_t>(-1)) return;
  timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Of the attribute word only read-only has a meaning here.
void SetStoredAttributes(const std::string& path, const mscabd_file& file) {
  if ((file.attribs & MSCAB_ATTRIB_RDONLY) == 0) return;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  ::chmod(path.c_str(), info.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH) & 07777);
}

bool ExtractFile(mscab_decompressor* cabd, mscabd_file* file, const std::string& targetFolder) {
  std::optional<std::string> member = MemberPath(file->filename);
  if (!member) return false;
  const std::string path = targetFolder + "/" + *member;
  // A file is about to be extracted.
  if (!CreateParentFolders(path)) return false;
  if (cabd->extract(cabd, file, path.c_str()) != MSPACK_ERR_OK) return false;
  // Its data is complete.
  SetStoredTime(path, *file);
  SetStoredAttributes(path, *file);
  return true;
}

}  // namespace

std::optional<std::string> MemberPath(std::string_view storedName) {
  std::string path(storedName);
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.empty() || path[0] == '/') return std::nullopt;
  if (path.size() >= 2 && path[1] == ':') return std::nullopt;
  for (std::string::size_type start = 0; start <= path.size();) {
    std::string::size_type end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return std::nullopt;
    start = end + 1;
  }
  return path;
}

bool ExtractCabinet(const std::string& cabinetPath, const std::string& targetFolder) {
  std::unique_ptr<mscab_decompressor, DecompressorDeleter> cabd(mspack_create_cab_decompressor(&g_system));
  if (!cabd) return false;
  mscabd_cabinet* cabinet = cabd->open(cabd.get(), cabinetPath.c_str());
  if (cabinet == nullptr) return false;  // missing, unreadable or not a cabinet: nothing written
  bool ok = true;
  // Every name is checked before anything is written.
  for (mscabd_file* file = cabinet->files; file != nullptr && ok; file = file->next)
    ok = MemberPath(file->filename).has_value();
  for (mscabd_file* file = cabinet->files; file != nullptr && ok; file = file->next)
    ok = ExtractFile(cabd.get(), file, targetFolder);
  cabd->close(cabd.get(), cabinet);
  return ok;
}

}  // namespace zelko
