// What the list view shows of one row, as read back from its model, and the
// commands of the window. The view keeps no state of its own beyond its
// model and the selection.
#pragma once

#include <QString>

#include "manager/core/manager_rows.h"

namespace zelko {

struct ViewRow {
  QString folder;       // column 0: instance folder, "zelkomail" or "zelkochat"
  QString port;         // column 1: decimal port; a range of three for the chat server
  QString status;       // column 2: "Running" or "Stop"
  QString description;  // column 3
  RowIcon icon = RowIcon::Instance;
};

}  // namespace zelko
