// The folder the manager and qzctl work in, which they record as the source
// folder. It is found from where the program itself lies, never from the
// folder the user started it in:
//   - a build tree (build/dist): the program's own folder, which holds the
//     launcher, the servers, the library and the package side by side;
//   - an installed tree (<prefix>/lib/zelko, marked by the file
//     kInstalledTreeMarker that only the install rules put there): the
//     per-user folder ${XDG_DATA_HOME:-$HOME/.local/share}/zelko, since the
//     installed folder is not the user's to write. It is made on first use
//     (mode 0700) and holds links to the installed launcher, servers, library
//     and package, refreshed at every start so that an upgrade is picked up;
//     the start reports, the pid files, the mail spool, "mail_dns.inf" and
//     "localhost.inf" are then written there.
// Failures are values: nothing, with one line saying why.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelko {

inline constexpr std::string_view kInstalledTreeMarker = "installed-tree";
inline constexpr std::string_view kUserFolderName = "zelko";

// The files an installed tree lends the per-user folder, by link.
inline constexpr std::string_view kLinkedFiles[] = {"zelko", "zelkomail", "zelkochat", "libzelkoweb.so", "zelko.cab"};

struct WorkingFolder {
  std::filesystem::path folder;
  std::filesystem::path programFolder;
  bool installed = false;
};

// Which folder a program lying in `programFolder` works in; nothing touched.
WorkingFolder ChooseWorkingFolder(const std::filesystem::path& programFolder);

// Makes `userFolder` when missing and points one link per kLinkedFiles entry
// at the file of that name in `installedFolder` (a link whose file is not
// installed is removed). Each link is replaced whole, never half made.
bool PrepareUserFolder(const std::filesystem::path& installedFolder, const std::filesystem::path& userFolder,
                       std::string* error);

// Finds the running program's folder, chooses the working folder, prepares
// it when it is the per-user one, and makes it the current folder.
std::optional<WorkingFolder> EnterWorkingFolder(std::string* error);

// The folder the program works in now ("" when it cannot be read).
std::string CurrentFolder();

}  // namespace zelko
