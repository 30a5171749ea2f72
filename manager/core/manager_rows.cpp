// Rows and the enable rule; see manager_rows.h.
#include "manager/core/manager_rows.h"

#include <algorithm>

#include "common/instance_registry.h"
#include "manager/core/instance_list.h"
#include "platform/decimal.h"

namespace zelko {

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

int Row::PortNumber() const { return LeadingInteger(port); }

std::string PortText(int port) { return port == 2062 ? "2062-2064" : std::to_string(port); }

size_t AppendRow(std::vector<Row>& rows, std::string_view name, std::string_view description, int port, bool running,
                 RowIcon icon) {
  Row row;
  row.folder = name;
  row.port = PortText(port);
  row.status = running ? kRunningText : kStopText;
  row.description = description;
  row.icon = icon;
  rows.push_back(std::move(row));
  return rows.size() - 1;
}

void SetRowStatus(std::vector<Row>& rows, size_t row, bool running) {
  if (row < rows.size()) rows[row].status = running ? kRunningText : kStopText;
}

bool IsServerRowName(std::string_view folder) {
  return EqualsIgnoreCase(folder, "zelkomail") || EqualsIgnoreCase(folder, "zelkochat");
}

bool CommandEnabled(Command command, const std::vector<Row>& rows, const Selection& selection) {
  const Row* selected = selection.focused && *selection.focused < rows.size() ? &rows[*selection.focused] : nullptr;
  switch (command) {
    case Command::AddNewPort:
    case Command::RemovePort:
      return selected == nullptr || !IsServerRowName(selected->folder);
    case Command::Start:
      if (selected == nullptr) return selection.any;
      return selected->status != kRunningText;
    case Command::Stop:
      if (selected == nullptr) return selection.any;
      return selected->status == kRunningText;
    case Command::Info:
      return selection.any || selected != nullptr;
    case Command::Refresh:
      return std::any_of(rows.begin(), rows.end(), [](const Row& row) { return row.icon == RowIcon::Instance; });
    case Command::Hidden:
      return true;
  }
  return false;
}

}  // namespace zelko
