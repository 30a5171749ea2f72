// Fixed values of the spool: the folder names under the start folder and the
// waits of the stamp generators (through the clock seam, platform/clock.h).
#pragma once

#include <chrono>

namespace zelko::mail {

// Spool folders under the start folder.
inline constexpr const char* kReceiveFolderName = "tmp";
inline constexpr const char* kSendFolderName = "s_spool";
inline constexpr const char* kThirdSpoolFolderName = "r_spool";
inline constexpr const char* kRetryBackupFolderName = "try_backup";

// MakeUniqueName reads the clock again after this wait when it read 0.
inline constexpr std::chrono::milliseconds kClockRetryWait{1};

}  // namespace zelko::mail
