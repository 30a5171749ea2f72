// The files the manager uses in an instance folder F and in its own working
// folder M. The only place these names are composed in the manager, so they
// can follow the instance layout should it move.
#pragma once

#include <string>
#include <string_view>

namespace zelko {

// In the instance folder: the stop request the manager writes and the web
// server takes by deleting it, and the process ids the web server keeps.
inline std::string StopRequestPath(std::string_view folder) { return std::string(folder) + "/data/system.end"; }
inline std::string ParentPidPath(std::string_view folder) { return std::string(folder) + "/data/parent.pid"; }
inline std::string ChildPidPath(std::string_view folder) { return std::string(folder) + "/data/child.pid"; }

// In the manager's working folder: the web server's start report.
inline std::string SuccessLogPath(std::string_view workingFolder) {
  return std::string(workingFolder) + "/success.log";
}
inline std::string ErrorLogPath(std::string_view workingFolder) { return std::string(workingFolder) + "/error.log"; }

}  // namespace zelko
