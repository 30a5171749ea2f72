// Where a program of this system finds things that are not given to it: the
// user's configuration and data folders (the XDG base directories) and the
// folder that holds the running program itself. Pure look-ups, nothing is
// created; the caller decides what a missing value means.
#pragma once

#include <filesystem>
#include <optional>

namespace zelko {

// $XDG_CONFIG_HOME, else $HOME/.config, else ".config".
std::filesystem::path UserConfigHome();
// $XDG_DATA_HOME, else $HOME/.local/share, else ".local/share".
std::filesystem::path UserDataHome();

// The folder of the running program's file, links resolved (the kernel's
// /proc/self/exe), so a program started through a link or from any working
// folder finds the same folder. Nothing when it cannot be read.
std::optional<std::filesystem::path> OwnProgramFolder();

}  // namespace zelko
