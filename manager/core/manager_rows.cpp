// Rows and the enable rule; see manager_rows.h.
#include "manager/core/manager_rows.h"

#include "common/chat_port.h"
#include "manager/core/aux_server.h"

namespace zelko {

// Any column outside 0-2, negative ones included, gives the description.
const std::string& Row::Text(int column) const {
  switch (column) {
    case 0:
      return folder;
    case 1:
      return port;
    case 2:
      return status;
    default:
      return description;
  }
}

namespace {

// "2062-2064": the chat server's three ports from `port`.
std::string ChatRangeText(int port) { return std::to_string(port) + "-" + std::to_string(port + kChatPortCount - 1); }

}  // namespace

// Only kDefaultChatPort becomes a range; any other port is plain decimal.
std::string PortText(int port) { return port == kDefaultChatPort ? ChatRangeText(port) : std::to_string(port); }

std::string_view StateText(RunState state) { return state == RunState::Running ? kRunningText : kStopText; }

Row ShowRow(const CServerEntry& entry) {
  const int port = entry.port();
  // The chat server entry always shows a range from its own port, whatever that port is; every
  // other entry goes through PortText, so an instance gets a range only on kDefaultChatPort.
  std::string portText = entry.server() == &kChatServer ? ChatRangeText(port) : PortText(port);
  return Row{entry.folder(), std::move(portText), std::string(StateText(entry.state())), entry.description(),
             entry.icon()};
}

std::vector<Row> ShowRows(const ManagerList& list) {
  std::vector<Row> rows;
  // One row per entry in list order, so row i always shows entry i.
  rows.reserve(list.size());
  for (const CServerEntry& entry : list.entries()) rows.push_back(ShowRow(entry));
  return rows;
}

bool EntryAllows(const CServerEntry& entry, Command command) {
  switch (command) {
    case Command::AddNewPort:
    case Command::RemovePort:
      return entry.isInstance();
    case Command::Start:
    case Command::Autostart:
      return entry.state() != RunState::Running;
    case Command::Stop:
      return entry.state() == RunState::Running;
    case Command::Info:
    case Command::Refresh:
    case Command::Hidden:
      return true;
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

bool CommandEnabled(Command command, const ManagerList& list, const Selection& selection) {
  // Refresh and Hidden are decided before the selection is read, so a focused row never changes
  // them.
  if (command == Command::Refresh) return list.HasInstances();
  if (command == Command::Hidden) return true;
  // A focused index past the end gives null from At and falls through to the rules for no focused
  // row.
  if (const CServerEntry* selected = selection.focused ? list.At(*selection.focused) : nullptr)
    return EntryAllows(*selected, command);
  switch (command) {
    case Command::AddNewPort:
    case Command::RemovePort:
      return true;
    case Command::Start:
    case Command::Stop:
    case Command::Autostart:
    case Command::Info:
      // With no focused row, these four depend only on whether any row is selected.
      return selection.any;
    case Command::Refresh:
    case Command::Hidden:
      break;
  }
  // Refresh and Hidden break to here, but both have already returned above.
  return false;
}

}  // namespace zelko
