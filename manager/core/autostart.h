// Autostart: the manager's rows as systemd user services, so that they start
// with the computer. A row is "on" while its unit (autostart_units.h) is
// enabled for default.target in the user unit folder
// ${XDG_CONFIG_HOME:-~/.config}/systemd/user; turning it on writes the unit
// files, reloads systemd and enables the unit; turning it off disables the
// unit and removes its files, unless the unit runs the server right now:
// then the files stay until the server is stopped, so that the stop still
// goes through systemd.
//
// Start and stop of a row go through its unit when it has one: a row that is
// on is started with `systemctl --user start`, and a stop first stops the
// unit, so systemd neither starts the server again nor keeps it as failed.
//
// Without lingering, the user's services start only when the user logs in:
// turning rows on asks `loginctl enable-linger` where the user may, and
// otherwise tells the command an administrator has to run.
//
// All of systemd is reached through SystemdTools (systemd_tools.h). Failures
// are values: false or nothing, with a text for the operator. UI thread (or
// qzctl's one thread).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "manager/core/autostart_units.h"
#include "manager/core/systemd_tools.h"

namespace zelko {

enum class LingerState { On, Off };

class Autostart {
 public:
  Autostart(SystemdTools& tools, std::filesystem::path unitFolder)
      : m_tools(&tools), m_unitFolder(std::move(unitFolder)) {}
  // Another way to systemd from now on (tests).
  void SetTools(SystemdTools& tools) {
    m_tools = &tools;
    m_reached = false;
  }

  // ${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user.
  static std::filesystem::path UserUnitFolder();
  // The login name of this process's user (its number when it has none).
  static std::string UserName();

  const std::filesystem::path& UnitFolder() const { return m_unitFolder; }

  // Nothing when `systemctl --user` reaches the user's systemd instance
  // (asked until it once did); otherwise the message that says there is none
  // and nothing was changed.
  std::optional<std::string> MissingUserInstance();

  // The row's unit is enabled (its link in default.target.wants).
  bool IsOn(const AutostartRow& row) const;
  // The row's unit file is in the unit folder (on, or off but still running).
  bool HasUnit(const AutostartRow& row) const;

  bool TurnOn(const AutostartRow& row, const UnitPlaces& places, std::string* error);
  bool TurnOff(const AutostartRow& row, std::string* error);

  // `systemctl --user start` after clearing a failed state; false with
  // systemctl's words when systemd refused.
  bool StartUnit(const AutostartRow& row, std::string* error);
  // Stops the unit when the row has one (nothing to do otherwise), clears a
  // failed state, and removes the files of a unit that is off.
  void StopUnit(const AutostartRow& row);

  // Removes the files of a unit that is off and no longer runs (left by
  // turning it off while its server ran, and the server ended otherwise).
  void Tidy(const AutostartRow& row);

  LingerState Linger(const std::string& user);
  // `loginctl enable-linger` without asking for a password; false when the
  // user may not.
  bool EnableLinger(const std::string& user);

 private:
  ToolRun Systemctl(std::initializer_list<std::string> args);
  bool Running(const AutostartRow& row);
  // Removes the unit's own files (and the instance template with the last
  // instance) and reloads systemd.
  bool RemoveFiles(const AutostartRow& row, std::string* error);

  SystemdTools* m_tools;
  std::filesystem::path m_unitFolder;
  bool m_reached = false;
};

// What is shown when rows are on but lingering is off: they start only
// when `user` logs in, and the command that changes that.
std::string LingerOffNotice(const std::string& user);
// What is shown when lingering was turned on just now.
std::string LingerOnNotice(const std::string& user);

}  // namespace zelko
