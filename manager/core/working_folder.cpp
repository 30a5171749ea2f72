// Choosing, preparing and entering the working folder; see working_folder.h.
#include "manager/core/working_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "platform/user_folders.h"

namespace zelko {
namespace {

namespace fs = std::filesystem;

// Writes the reason only when the caller passed somewhere to put it, and always returns false, so
// every caller can refuse in one step with `return Fail(...)`.
bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

// A link is made under a name of its own beside the final one and renamed
// over it: a manager starting at the same moment sees the old link or the
// new one, never none.
bool RefreshLink(const fs::path& target, const fs::path& link, std::string* error) {
  std::error_code ec;
  // A link that already points at the target is left as it is, so a start without an upgrade makes
  // no new link; a read that fails sets `ec` and falls through to remaking the link.
  if (fs::is_symlink(link, ec) && fs::read_symlink(link, ec) == target && !ec) return true;
  // The temporary name carries this process's id, so two managers starting at once never build on
  // the same name: with pid 4242 the link "zelko" is first made as "zelko.new-4242".
  const fs::path fresh = link.string() + ".new-" + std::to_string(::getpid());
  ::unlink(fresh.c_str());
  if (::symlink(target.c_str(), fresh.c_str()) != 0)
    return Fail(error, "cannot make the link " + fresh.string() + ": " + std::strerror(errno));
  if (::rename(fresh.c_str(), link.c_str()) != 0) {
    // errno is kept before the unlink below, which may overwrite it, so the message names the
    // rename's failure.
    int why = errno;
    ::unlink(fresh.c_str());
    return Fail(error, "cannot make the link " + link.string() + ": " + std::strerror(why));
  }
  return true;
}

}  // namespace

WorkingFolder ChooseWorkingFolder(const fs::path& programFolder) {
  std::error_code ec;
  // Without the marker beside the program this is a build tree: the program's folder is both the
  // working folder and the program folder.
  if (!fs::exists(programFolder / kInstalledTreeMarker, ec)) return {programFolder, programFolder, false};
  // EnterWorkingFolder checks that this path came out absolute before using it.
  return {UserDataHome() / kUserFolderName, programFolder, true};
}

bool PrepareUserFolder(const fs::path& installedFolder, const fs::path& userFolder, std::string* error) {
  std::error_code ec;
  // Errors here are ignored: the mkdir below reports whatever keeps the folder from being made.
  fs::create_directories(userFolder.parent_path(), ec);
  // Private like every per-user data folder: the mail spool lies in it.
  if (::mkdir(userFolder.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(error, "cannot make the folder " + userFolder.string() + ": " + std::strerror(errno));
  // mkdir also answers EEXIST for a plain file of that name, which is refused here.
  if (!fs::is_directory(userFolder, ec)) return Fail(error, userFolder.string() + " is not a folder");
  for (std::string_view name : kLinkedFiles) {
    const fs::path target = installedFolder / name;
    const fs::path link = userFolder / name;
    // Only files the installed tree holds get a link; a link whose file is gone is removed, while
    // a real file of that name in the user folder is kept.
    if (fs::exists(target, ec)) {
      if (!RefreshLink(target, link, error)) return false;
    } else if (fs::is_symlink(link, ec)) {
      fs::remove(link, ec);
    }
  }
  return true;
}

std::optional<WorkingFolder> EnterWorkingFolder(std::string* error) {
  std::optional<fs::path> programFolder = OwnProgramFolder();
  if (!programFolder) {
    Fail(error, "cannot find the folder of this program (/proc/self/exe)");
    return std::nullopt;
  }
  WorkingFolder chosen = ChooseWorkingFolder(*programFolder);
  if (!chosen.folder.is_absolute()) {
    Fail(error, "cannot find the per-user folder: neither XDG_DATA_HOME nor HOME is set");
    return std::nullopt;
  }
  // A build tree is entered as it stands; only the per-user folder gets its folder and links made.
  if (chosen.installed && !PrepareUserFolder(chosen.programFolder, chosen.folder, error)) return std::nullopt;
  if (::chdir(chosen.folder.c_str()) != 0) {
    Fail(error, "cannot work in " + chosen.folder.string() + ": " + std::strerror(errno));
    return std::nullopt;
  }
  return chosen;
}

std::string CurrentFolder() {
  char buffer[PATH_MAX];
  // The empty string stands for every case where the current folder's path cannot be read into the
  // buffer.
  if (::getcwd(buffer, sizeof buffer) == nullptr) return "";
  return buffer;
}

}  // namespace zelko
