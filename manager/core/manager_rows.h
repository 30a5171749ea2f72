// The rows of the manager's list as the window and qzctl show them, derived
// from the typed entries (manager_list.h) by one function, the selected row,
// and which command is enabled for a given list and selection. Pure data and
// pure functions: nothing reads a port or a state back out of a shown text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/core/manager_list.h"

namespace zelko {

inline constexpr std::string_view kRunningText = "Running";
inline constexpr std::string_view kStopText = "Stop";

// One row as shown: its four column texts and its icon.
struct Row {
  std::string folder;       // column 0 "server path": folder, or "zelkomail" / "zelkochat"
  std::string port;         // column 1 "port": decimal; a range of three for the chat server
  std::string status;       // column 2 "status": "Running" or "Stop"
  std::string description;  // column 3 "description"
  RowIcon icon = RowIcon::Instance;

  const std::string& Text(int column) const;
  bool operator==(const Row&) const = default;
};

// The port column's text of an instance: "2062-2064" for 2062 (the chat
// server's ports), else the port in decimal.
std::string PortText(int port);
// "Running" or "Stop".
std::string_view StateText(RunState state);

// The one derivation of a row from its entry. The chat server shows the
// three ports it listens on from its own: "2062-2064" on its default port.
Row ShowRow(const CServerEntry& entry);
std::vector<Row> ShowRows(const ManagerList& list);

// The list's selection: `focused` is the selected row that has the focus,
// "the selected row" every command works on; `any` is whether any row is
// selected at all (rows can be selected while none has the focus).
struct Selection {
  std::optional<size_t> focused;
  bool any = false;

  static Selection None() { return {}; }
  static Selection Row(size_t row) { return {row, true}; }
};

// Autostart is "Start with the computer" (qzctl autostart on|off).
enum class Command { AddNewPort, RemovePort, Start, Stop, Info, Refresh, Hidden, Autostart };

// The one table of what an entry allows; the window's menus, toolbar and
// "Start with the computer" item and qzctl's refusals all read it:
//   Add new port, Remove port: an instance;
//   Start, Autostart: an entry that is not running;
//   Stop: an entry that is running;
//   Info, Refresh, Hidden: any entry.
bool EntryAllows(const CServerEntry& entry, Command command);

// Whether a command is enabled for this list and this selection: with a
// selected row, what its entry allows (EntryAllows), and Refresh only while
// an instance is listed; without one:
//   Add new port, Remove port: enabled;
//   Start, Stop, Autostart: enabled while rows are selected but none has the
//     focus;
//   Info: at least one row is selected;
//   Refresh: at least one instance is listed;
//   Hidden: always.
bool CommandEnabled(Command command, const ManagerList& list, const Selection& selection);

}  // namespace zelko
