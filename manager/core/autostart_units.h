// The systemd user units that start the manager's rows with the computer:
// their names and the text of their files, made from exactly what the
// manager runs when it starts a row itself (same program, arguments, working
// folder, pid file and standard error file):
//   - zelkomail.service and zelkochat.service, one file each;
//   - an instance: the template zelko@.service, shared by all instances, and
//     zelko@PORT.service.d/zelko.conf with the instance's folder and command
//     line; the unit zelko@PORT.service is named after the instance's port.
// Each unit skips its start, and says which file is missing in
// `systemctl --user status`, when the program (a link to the installed one
// in the per-user folder) or the instance folder is gone; it is started again
// after a failure, at most kStartLimitBurst times in kStartLimitInterval.
//
// A path goes into a unit file only in a form that systemd reads back as the
// same bytes: specifiers ("%") and variables ("$") are escaped, words with
// blanks are quoted; a path that no unit file can hold (a control character,
// blanks at its ends) is refused, and so is a folder or program path with a
// quote or a backslash (systemd takes no such program, and a backslash at
// the end of a setting joins the next line to it). Pure text composition;
// no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/core/aux_server.h"

namespace zelko {

inline constexpr std::string_view kInstanceTemplate = "zelko@.service";
inline constexpr std::string_view kInstanceDropIn = "zelko.conf";
inline constexpr std::string_view kWantedByTarget = "default.target";
inline constexpr int kRestartDelaySeconds = 5;
inline constexpr int kStartLimitBurst = 5;
inline constexpr int kStartLimitIntervalSeconds = 300;

// The row a unit starts: the mail or chat server, or an instance.
struct AutostartRow {
  const AuxServer* server = nullptr;  // null for an instance
  std::string folder;                 // the instance folder
  int port = 0;                       // the instance's port (the unit's instance name)

  static AutostartRow Server(const AuxServer& server) { return {&server, "", 0}; }
  static AutostartRow Instance(std::string folder, int port) { return {nullptr, std::move(folder), port}; }
  // The name a user gives the row to qzctl: "zelkomail", "zelkochat" or the port.
  std::string Name() const;
};

// Where the manager runs things from now.
struct UnitPlaces {
  std::string workingFolder;    // the servers' current folder and the launcher's report folder (-m)
  std::string sourceFolder;     // the folder of zelko, zelkomail and zelkochat
  std::string registryRoot;     // the profile store, which the mail server reads
  std::optional<int> mailPort;  // ZELKOMAIL_PORT: the mail entry's port, when not the default
  std::optional<int> chatPort;  // ZELKOCHAT_PORT: the chat entry's port, when not the default
};

// "zelkomail.service", "zelkochat.service", "zelko@8080.service".
std::string UnitName(const AutostartRow& row);

// One file of a unit, relative to the user unit folder.
struct UnitFile {
  std::string path;
  std::string text;
  bool operator==(const UnitFile&) const = default;
};

// The files of a row's unit (the template first for an instance); nothing,
// with *error saying why, when a path cannot be written into a unit file.
std::optional<std::vector<UnitFile>> UnitFilesFor(const AutostartRow& row, const UnitPlaces& places,
                                                  std::string* error);

// The forms used above. A word of a command line (ExecStart=): as it is
// when it needs no quoting, else in double quotes; "%" doubled, and "$" in
// the arguments (the program's path is taken literally and must be absolute,
// without a quote or a backslash).
std::optional<std::string> CommandWord(std::string_view word, bool program = false);
// A path as a setting's whole value (WorkingDirectory=, Condition...=): "%"
// doubled; nothing for a path that is not absolute, holds a quote or a
// backslash, or that the unit file could not hold.
std::optional<std::string> SettingPath(std::string_view path);

}  // namespace zelko
