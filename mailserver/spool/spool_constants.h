// The spool's folder names under the start folder.
#pragma once

namespace zelko::mail {

// Spool folders under the start folder.
inline constexpr const char* kReceiveFolderName = "tmp";
inline constexpr const char* kSendFolderName = "s_spool";
inline constexpr const char* kThirdSpoolFolderName = "r_spool";
inline constexpr const char* kRetryBackupFolderName = "try_backup";

}  // namespace zelko::mail
