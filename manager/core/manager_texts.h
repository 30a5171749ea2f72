// Every text the manager shows or asks, byte for byte, in one place. Texts
// with a "%d" or "%s" are formats, filled by FormatText.
#pragma once

#include <string>
#include <string_view>

namespace zelko {

// Formats with one "%d" or one "%s" (and a following "%d") filled in.
std::string FormatText(std::string_view format, int number);
std::string FormatText(std::string_view format, std::string_view text, int number = 0);

}  // namespace zelko

namespace zelko::texts {

// Start-up.
inline constexpr std::string_view kEmptyStoreHint = "Push 1st menu button, and create new port. And start mailserver.";

// Instance start and stop.
inline constexpr std::string_view kPortAliveFormat = "%d port alive!!!\nFailed to start service";
inline constexpr std::string_view kOutOfMemory = "The system is out of memory or resources.";
inline constexpr std::string_view kBadExe = "The .EXE file is invalid (non-Win32 .EXE or error in .EXE image).";
inline constexpr std::string_view kFileNotFound = "The specified file was not found.";
inline constexpr std::string_view kPathNotFound = "The specified path was not found.";
inline constexpr std::string_view kCantStart = "Can't Starting Zelko Service";
inline constexpr std::string_view kStopFileError = "Can't stop server! (File create error)";
inline constexpr std::string_view kBusyRetry = "Service is busy(now shutdowning).\nRetry?";
inline constexpr std::string_view kStopForce = "Do you want stop service force?";
inline constexpr std::string_view kStopCanceled = "Stopping service is canceled!";
inline constexpr std::string_view kNoParentPid = "Can't know process-id of service process";
inline constexpr std::string_view kStopRetry = "Can't stop service!!!\nbut, retry...";
inline constexpr std::string_view kStopManually = "You must stop service manually, or restart system.";
inline constexpr std::string_view kNoChildPid = "Can't know process-id of service child process";
inline constexpr std::string_view kCantStopChild = "Can't stop service";

// Mail and chat servers.
inline constexpr std::string_view kStartFailed = "Start failed";
inline constexpr std::string_view kStopFailed = "Stop failed";

// Information change.
inline constexpr std::string_view kReallyChange = "Really change service information?\n(It will be stop the server.)";
inline constexpr std::string_view kStartServer = "Start Server?";
inline constexpr std::string_view kNotInteger = "Please enter an integer.";
inline constexpr std::string_view kPortRange = "Please enter an integer between 80 and 65000.";

// Install.
inline constexpr std::string_view kPortUsedFormat = "%d port used in another process!!!";
inline constexpr std::string_view kFreePort = "Free Port!!!\nYou can use it.";
inline constexpr std::string_view kNoPackage = "zelko.cab file not exist!!!";
inline constexpr std::string_view kInstallFailed = "Install Service failed!!!";
inline constexpr std::string_view kInstalledPort80 =
    "Successfully Installed!!!\nConnect to http://%s by Internet Explorer.\n Your ID is sysop";
inline constexpr std::string_view kInstalledFormat =
    "Successfully Installed!!!\nConnect to http://%s:%d by Internet Explorer.\n Your ID is sysop";
// Refusals of this system's own: an install never writes into a folder it
// cannot clean up again.
inline constexpr std::string_view kEmptyPath = "Enter the folder of the new instance!";
inline constexpr std::string_view kFolderNotEmpty = "This folder holds files already.\nChoose a new or empty folder!";

// Remove.
inline constexpr std::string_view kSelectFirst = "Select server list first";
inline constexpr std::string_view kAllDataLost =
    "All Data will be lost\nContinue?\n(You must close the other explorer programs)";
inline constexpr std::string_view kReally = "really?";
inline constexpr std::string_view kRemoveComplete = "Remove Complete!!!";
inline constexpr std::string_view kRemoveFailed = "Remove failed\nYou have to delete manually";

}  // namespace zelko::texts
