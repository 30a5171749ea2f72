// Profile store over plain files; see profile_store.h for the guarantees.
#include "platform/profile_store.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/user_folders.h"

namespace zelko {
namespace {

// Temporary files of a write in progress carry this prefix; value names of
// this system never begin with it.
constexpr std::string_view kTempPrefix = ".~tmp-";

// Keeps a value one file directly inside its key folder: no empty name, no "." or "..", no "/".
// The temporary prefix is refused too, so no Read, Write or Enumerate reaches a write in progress.
bool ValidValueName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !name.starts_with(kTempPrefix);
}

}  // namespace

ProfileStore::ProfileStore(std::filesystem::path root) : m_root(std::move(root)) {}

std::filesystem::path ProfileStore::DefaultRoot() {
  // A set but empty variable counts as unset.
  if (const char* root = std::getenv("ZELKO_REGISTRY_ROOT"); root != nullptr && *root != '\0') return root;
  return UserConfigHome() / "zelko" / "registry";
}

ProfileStore ProfileStore::ForCurrentUser() { return ProfileStore(DefaultRoot()); }

// A key holding "/" names nested folders below the root, e.g. "a/b" gives root/a/b.
std::filesystem::path ProfileStore::KeyPath(std::string_view key) const { return m_root / std::filesystem::path(key); }

bool ProfileStore::OpenKey(std::string_view key) const {
  std::error_code ec;
  std::filesystem::path path = KeyPath(key);
  // Its error is ignored: is_directory decides, so a folder that already existed, or that another
  // process made at the same moment, counts as opened.
  std::filesystem::create_directories(path, ec);
  return std::filesystem::is_directory(path, ec);
}

std::string ProfileStore::Read(std::string_view key, std::string_view value, std::string_view fallback) const {
  // Reading goes through OpenKey, so even a read creates the key's folders.
  if (!ValidValueName(value) || !OpenKey(key)) return std::string(fallback);
  std::ifstream in(KeyPath(key) / std::string(value), std::ios::binary);
  if (!in) return std::string(fallback);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::string(fallback);
  // An empty value file gives an empty string, not `fallback`.
  return data;
}

bool ProfileStore::Write(std::string_view key, std::string_view value, std::string_view data) const {
  if (!ValidValueName(value) || !OpenKey(key)) return false;
  // Mode 0600, and the shared temporary prefix that ValidValueName keeps out of every value name.
  return WriteFileAtomically(KeyPath(key) / std::string(value), data, nullptr, kTempPrefix, 0600);
}

std::optional<std::vector<std::pair<std::string, std::string>>> ProfileStore::Enumerate(std::string_view key) const {
  std::error_code ec;
  std::filesystem::path folder = KeyPath(key);
  // No OpenKey here, so listing never creates a folder.
  if (!std::filesystem::is_directory(folder, ec)) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (!ValidValueName(name) || !entry.is_regular_file(ec)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // A value that cannot be opened is left out of the list instead of failing it.
    if (!in) continue;
    values.emplace_back(std::move(name),
                        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
  if (ec) return std::nullopt;
  std::sort(values.begin(), values.end());
  return values;
}

}  // namespace zelko
