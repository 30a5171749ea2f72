// XDG base directories and the program's own folder; see user_folders.h.
#include "platform/user_folders.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace zelko {
namespace {

// An XDG variable counts when it is set to an absolute path; anything else
// is to be ignored, as the base directory rules say.
std::filesystem::path XdgFolder(const char* variable, const std::filesystem::path& belowHome) {
  if (const char* xdg = std::getenv(variable); xdg != nullptr && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::filesystem::path(home) / belowHome;
  return belowHome;
}

}  // namespace

std::filesystem::path UserConfigHome() { return XdgFolder("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path UserDataHome() { return XdgFolder("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> OwnProgramFolder() {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !program.is_absolute()) return std::nullopt;
  return program.parent_path();
}

}  // namespace zelko
