// Per-user profile store: the Linux home of what the system keeps under
// HKEY_CURRENT_USER. Each key is a folder below the root, each value one
// regular file named after it holding the string's bytes.
//
// Writes are atomic: the text goes to a temporary file in the key's folder,
// is flushed to disk and renamed over the value, so another process reading
// at the same moment sees the old or the new text, never a mix. No locks are
// taken; the store is safe to use from several threads and processes.
//
// Failures are values: reads return the caller's default, writes return false.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelko {

class ProfileStore {
 public:
  explicit ProfileStore(std::filesystem::path root);

  // $ZELKO_REGISTRY_ROOT, else ${XDG_CONFIG_HOME:-$HOME/.config}/zelko/registry.
  static ProfileStore ForCurrentUser();
  static std::filesystem::path DefaultRoot();

  const std::filesystem::path& Root() const { return m_root; }

  // Reads a value; an absent or unreadable value gives `fallback`.
  // Opening the key creates its missing folders, as the manager's profile
  // functions do.
  std::string Read(std::string_view key, std::string_view value, std::string_view fallback) const;

  // Writes the whole value atomically; creates missing key folders.
  bool Write(std::string_view key, std::string_view value, std::string_view data) const;

  // Opens a key for reading only (nothing is created): the values in name
  // order, or nothing when the key does not exist. Temporary files of
  // unfinished writes are skipped.
  std::optional<std::vector<std::pair<std::string, std::string>>> Enumerate(std::string_view key) const;

  // Opens or creates the key's folder; false when it cannot be made.
  bool OpenKey(std::string_view key) const;

 private:
  std::filesystem::path KeyPath(std::string_view key) const;

  std::filesystem::path m_root;
};

}  // namespace zelko
