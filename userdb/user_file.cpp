// User file operations over the B-tree writer; see user_file.h.
#include "userdb/user_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/instance_layout.h"
#include "platform/unique_fd.h"
#include "userdb/smbtree_writer.h"

namespace zelko::userdb {
namespace {

// Leaves *error untouched when error is null, so every caller may pass nullptr to ignore the
// reason.
void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// Holds an exclusive advisory lock on the user file's folder while a change
// reads and rewrites the file. The folder itself is locked, so no extra file
// appears next to user.db.
class FolderLock {
 public:
  // Opens the folder as a directory and blocks in flock until the exclusive lock is granted,
  // retrying when a signal interrupts the wait; any other flock failure closes the descriptor, so
  // Held() reports false.
  explicit FolderLock(const std::filesystem::path& folder)
      : m_folder(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!m_folder.valid()) return;
    while (::flock(m_folder.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        m_folder.Reset();
        return;
      }
    }
  }
  bool Held() const { return m_folder.valid(); }

 private:
  UniqueFd m_folder;  // closing it releases the lock
};

// A user entry is only the name, as its first and only segment; FindUser also accepts entries
// whose later segments are empty.
TreeEntry UserEntry(std::string_view name) {
  TreeEntry entry;
  entry.segments.emplace_back(name);
  return entry;
}

// Contents of a new user file: narrow layout version 2, a first segment of kUserKeyLength (16)
// bytes and no other segments, a key size of 16, and the default user as the single entry.
TreeContents DefaultContents() {
  TreeContents contents;
  contents.format.layout = smbtree::Layout::Narrow;
  contents.format.version = 2;
  contents.format.segmentLengths = {static_cast<std::uint32_t>(kUserKeyLength), 0, 0, 0};
  contents.format.keySize = static_cast<std::uint32_t>(kUserKeyLength);
  contents.entries.push_back(UserEntry(kDefaultUser));
  return contents;
}

// Success is judged by is_directory after the create, so a folder that already exists, or that
// another process has just made, counts as success.
bool MakeFolder(const std::filesystem::path& folder, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (std::filesystem::is_directory(folder, ec)) return true;
  SetError(error, "cannot create folder " + folder.string() + (ec ? ": " + ec.message() : ""));
  return false;
}

// A failed check, for example on a folder that cannot be searched, counts as missing, because
// exists with an error code returns false then.
bool FileExists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Matches an entry whose first segment equals the name and whose later segments are all empty. An
// entry that carries more in a later segment is not treated as this user and is left alone.
// Returns the first match, or end().
std::vector<TreeEntry>::iterator FindUser(std::vector<TreeEntry>& entries, std::string_view name) {
  return std::find_if(entries.begin(), entries.end(), [&](const TreeEntry& e) {
    return !e.segments.empty() && e.segments[0] == name &&
           std::all_of(e.segments.begin() + 1, e.segments.end(), [](const std::string& s) { return s.empty(); });
  });
}

// Runs `change(contents, fresh)` on the file's contents (the default contents,
// with fresh = true, when the file is missing and `createMissing`) and writes
// the result back, all under the lock.
template <typename Change>
bool ChangeUsers(const std::filesystem::path& instanceFolder, bool createMissing, std::string* error, Change change) {
  std::filesystem::path path = UserFileOf(instanceFolder.native());
  // Only a change that may create the file may create its folder.
  if (!createMissing && !FileExists(path)) {
    SetError(error, "no user file " + path.string());
    return false;
  }
  // The folder must exist before the lock, because the lock is taken on the folder itself.
  if (!MakeFolder(path.parent_path(), error)) return false;
  FolderLock lock(path.parent_path());
  if (!lock.Held()) {
    SetError(error, "cannot lock " + path.parent_path().string() + ": " + std::strerror(errno));
    return false;
  }
  std::optional<TreeContents> contents;
  // Checked again under the lock, because another change may have created the file since the first
  // check; fresh then describes the file that is about to be replaced.
  bool fresh = !FileExists(path);
  if (fresh) {
    if (!createMissing) {
      SetError(error, "no user file " + path.string());
      return false;
    }
    contents = DefaultContents();
  } else {
    contents = ReadTreeFile(path, error);
    if (!contents) return false;
  }
  // A change that refuses leaves the file as it was. Only a change that succeeds is written back,
  // and the lock is released when lock goes out of scope after the write.
  if (!change(*contents, fresh)) return false;
  return WriteTreeFile(path, *contents, error);
}

bool CheckName(std::string_view name, std::string* error) {
  std::string reason = CheckUserName(name);
  if (reason.empty()) return true;
  SetError(error, reason);
  return false;
}

}  // namespace

// The rules are checked in order, and the first one that fails gives the reason. For example, a
// 17-byte name is refused for its length before its bytes are looked at.
std::string CheckUserName(std::string_view name) {
  if (name.empty()) return "the user name is empty";
  if (name.size() > kMaxUserNameLength) {
    return "the user name \"" + std::string(name) + "\" is longer than " + std::to_string(kMaxUserNameLength) +
           " bytes";
  }
  if (name.find('\0') != std::string_view::npos) return "the user name holds a zero byte";
  // Names are listed one per line and may become file names: no control
  // bytes (line ends, tabs), no "/" and no "." or "..".
  for (char c : name) {
    // The unsigned cast keeps bytes from 0x80 up (UTF-8) allowed; as a signed char they would be
    // negative and fall below 0x20.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "the user name holds a control character";
  }
  if (name.find('/') != std::string_view::npos) return "the user name \"" + std::string(name) + "\" holds a \"/\"";
  if (name == "." || name == "..") return "the user name \"" + std::string(name) + "\" is not allowed";
  return {};
}

// The check outside the lock skips locking when the file exists. Otherwise the empty change makes
// ChangeUsers write the default contents. If another process created the file in between, its
// contents are read and written back unchanged.
bool EnsureUserFile(const std::filesystem::path& instanceFolder, std::string* error) {
  std::filesystem::path path = UserFileOf(instanceFolder.native());
  if (FileExists(path)) return true;
  return ChangeUsers(instanceFolder, true, error, [](TreeContents&, bool) { return true; });
}

bool AddUser(const std::filesystem::path& instanceFolder, std::string_view name, std::string* error) {
  if (!CheckName(name, error)) return false;
  std::error_code ec;
  // Checked here because ChangeUsers creates the user file's folder with create_directories, which
  // would otherwise make the instance folder too.
  if (!std::filesystem::is_directory(instanceFolder, ec)) {
    SetError(error, "no instance folder " + instanceFolder.string());
    return false;
  }
  return ChangeUsers(instanceFolder, true, error, [&](TreeContents& contents, bool fresh) {
    // The limit comes from the file's own format, not from the constant. In a file whose first
    // segment is 8 bytes, a 10-byte name that CheckName accepts is refused here.
    if (name.size() > contents.format.segmentLengths[0]) {
      SetError(error, "the user name \"" + std::string(name) + "\" does not fit the keys of this user file");
      return false;
    }
    if (FindUser(contents.entries, name) != contents.entries.end()) {
      if (fresh) return true;  // adding the default account to a new file
      SetError(error, "the user \"" + std::string(name) + "\" exists already");
      return false;
    }
    contents.entries.push_back(UserEntry(name));
    return true;
  });
}

bool RemoveUser(const std::filesystem::path& instanceFolder, std::string_view name, std::string* error) {
  if (!CheckName(name, error)) return false;
  // createMissing is false, so a missing file is an error and neither the file nor its folder is
  // made.
  return ChangeUsers(instanceFolder, false, error, [&](TreeContents& contents, bool) {
    auto it = FindUser(contents.entries, name);
    if (it == contents.entries.end()) {
      SetError(error, "no user \"" + std::string(name) + "\"");
      return false;
    }
    contents.entries.erase(it);
    return true;
  });
}

// Takes no lock, because writers replace the file whole by renaming, so a read sees either the old
// file or the new one. Every entry is listed by its first segment, and an entry with no segments
// gives an empty name.
std::optional<std::vector<std::string>> ListUsers(const std::filesystem::path& instanceFolder, std::string* error) {
  std::filesystem::path path = UserFileOf(instanceFolder.native());
  if (!FileExists(path)) {
    SetError(error, "no user file " + path.string());
    return std::nullopt;
  }
  std::optional<TreeContents> contents = ReadTreeFile(path, error);
  if (!contents) return std::nullopt;
  std::vector<std::string> names;
  for (const TreeEntry& entry : contents->entries) names.push_back(entry.segments.empty() ? "" : entry.segments[0]);
  return names;
}

}  // namespace zelko::userdb
