// The rows of the manager's list as the window shows them, the selected row,
// and which command is enabled for a given list and selection. Pure data and
// pure functions: the window draws the rows and asks CommandEnabled before
// each update of a menu item or tool button.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelko {

// Index into the row image list: instance, mail server, chat server.
enum class RowIcon { Instance = 0, MailServer = 1, ChatServer = 2 };

inline constexpr std::string_view kRunningText = "Running";
inline constexpr std::string_view kStopText = "Stop";

// One row: its four column texts and its icon.
struct Row {
  std::string folder;       // column 0 "server path": folder, or "zelkomail" / "zelkochat"
  std::string port;         // column 1 "port": decimal, "2062-2064" for 2062
  std::string status;       // column 2 "status": "Running" or "Stop"
  std::string description;  // column 3 "description"
  RowIcon icon = RowIcon::Instance;

  const std::string& Text(int column) const;
  // The decimal value of the port text ("2062-2064" is 2062).
  int PortNumber() const;
  bool operator==(const Row&) const = default;
};

// The port column's text for a port.
std::string PortText(int port);

// Appends a row with the port's text and "Running" or "Stop"; returns its
// index.
size_t AppendRow(std::vector<Row>& rows, std::string_view name, std::string_view description, int port, bool running,
                 RowIcon icon);
// Sets a row's status text; an index past the end changes nothing.
void SetRowStatus(std::vector<Row>& rows, size_t row, bool running);

// The list's selection: `focused` is the selected row that has the focus,
// "the selected row" every command works on; `any` is whether any row is
// selected at all (rows can be selected while none has the focus).
struct Selection {
  std::optional<size_t> focused;
  bool any = false;

  static Selection None() { return {}; }
  static Selection Row(size_t row) { return {row, true}; }
};

enum class Command { AddNewPort, RemovePort, Start, Stop, Info, Refresh, Hidden };

// The column-0 text of a server row ("zelkomail", "zelkochat"), case ignored.
bool IsServerRowName(std::string_view folder);

// Whether a command is enabled for these rows and this selection:
//   Add new port, Remove port: the selected row is not a server row (also
//     with nothing selected);
//   Start: a row is selected and its status is not exactly "Running";
//   Stop: a row is selected and its status is exactly "Running";
//     (rows selected but none focused: both stay enabled);
//   Info: at least one row is selected;
//   Refresh: at least one instance row exists;
//   Hidden: always.
bool CommandEnabled(Command command, const std::vector<Row>& rows, const Selection& selection);

}  // namespace zelko
