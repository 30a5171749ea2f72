// The layout of an instance folder, as the web server, the manager, the mail
// server and the zelko-user tool all see it. Every path is composed from the
// folder text exactly as given ("/" is the only separator; a folder ending in
// "/" gives a doubled one), so all sides name the same files:
//   data/system/user.db  the user file (B-tree, library userdb/)
//   data/email           the mail folder, filled by the mail server
//   data/parent.pid      first line: the id of the web server's main process
//   data/child.pid       one id per line of its serving worker processes
//   data/system.end      the manager's stop request; taking it means deleting it
//   www                  the files the web server serves
// and the start report that the web server writes into the folder given after
// -m (the manager's working folder): "success.log" or "error.log". Pure text
// composition; no I/O.
#pragma once

#include <string>
#include <string_view>

namespace zelko {

inline constexpr std::string_view kSuccessLogName = "success.log";
inline constexpr std::string_view kErrorLogName = "error.log";

namespace instance_layout {
inline std::string Join(std::string_view folder, std::string_view tail) {
  std::string path(folder);
  path += tail;
  return path;
}
}  // namespace instance_layout

inline std::string DataFolderOf(std::string_view folder) { return instance_layout::Join(folder, "/data"); }
inline std::string SystemFolderOf(std::string_view folder) { return instance_layout::Join(folder, "/data/system"); }
inline std::string UserFileOf(std::string_view folder) { return instance_layout::Join(folder, "/data/system/user.db"); }
inline std::string MailFolderOf(std::string_view folder) { return instance_layout::Join(folder, "/data/email"); }
inline std::string ParentPidFileOf(std::string_view folder) {
  return instance_layout::Join(folder, "/data/parent.pid");
}
inline std::string ChildPidFileOf(std::string_view folder) { return instance_layout::Join(folder, "/data/child.pid"); }
inline std::string StopRequestOf(std::string_view folder) { return instance_layout::Join(folder, "/data/system.end"); }
inline std::string WwwFolderOf(std::string_view folder) { return instance_layout::Join(folder, "/www"); }

// The start report in the folder given to the web server after -m.
inline std::string SuccessLogOf(std::string_view reportFolder) {
  return instance_layout::Join(instance_layout::Join(reportFolder, "/"), kSuccessLogName);
}
inline std::string ErrorLogOf(std::string_view reportFolder) {
  return instance_layout::Join(instance_layout::Join(reportFolder, "/"), kErrorLogName);
}

}  // namespace zelko
