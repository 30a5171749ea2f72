// Profile store over plain files; see profile_store.h for the guarantees.
#include "platform/profile_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace zelko {
namespace {

// Temporary files of a write in progress carry this prefix; value names of
// this system never begin with it.
constexpr std::string_view kTempPrefix = ".~tmp-";

bool ValidValueName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !name.starts_with(kTempPrefix);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void SyncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

ProfileStore::ProfileStore(std::filesystem::path root) : m_root(std::move(root)) {}

std::filesystem::path ProfileStore::DefaultRoot() {
  if (const char* root = std::getenv("ZELKO_REGISTRY_ROOT"); root != nullptr && *root != '\0') return root;
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    config = std::filesystem::path(home) / ".config";
  } else {
    config = ".config";
  }
  return config / "zelko" / "registry";
}

ProfileStore ProfileStore::ForCurrentUser() { return ProfileStore(DefaultRoot()); }

std::filesystem::path ProfileStore::KeyPath(std::string_view key) const { return m_root / std::filesystem::path(key); }

bool ProfileStore::OpenKey(std::string_view key) const {
  std::error_code ec;
  std::filesystem::path path = KeyPath(key);
  std::filesystem::create_directories(path, ec);
  return std::filesystem::is_directory(path, ec);
}

std::string ProfileStore::Read(std::string_view key, std::string_view value, std::string_view fallback) const {
  if (!ValidValueName(value) || !OpenKey(key)) return std::string(fallback);
  std::ifstream in(KeyPath(key) / std::string(value), std::ios::binary);
  if (!in) return std::string(fallback);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::string(fallback);
  return data;
}

bool ProfileStore::Write(std::string_view key, std::string_view value, std::string_view data) const {
  if (!ValidValueName(value) || !OpenKey(key)) return false;
  std::filesystem::path folder = KeyPath(key);
  std::string temp = (folder / (std::string(kTempPrefix) + std::string(value) + ".XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), (folder / std::string(value)).c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  SyncFolder(folder);
  return true;
}

std::optional<std::vector<std::pair<std::string, std::string>>> ProfileStore::Enumerate(std::string_view key) const {
  std::error_code ec;
  std::filesystem::path folder = KeyPath(key);
  if (!std::filesystem::is_directory(folder, ec)) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (!ValidValueName(name) || !entry.is_regular_file(ec)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    if (!in) continue;
    values.emplace_back(std::move(name), std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
  if (ec) return std::nullopt;
  std::sort(values.begin(), values.end());
  return values;
}

}  // namespace zelko
