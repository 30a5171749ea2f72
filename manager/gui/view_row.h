// What the list view shows of one row, and the commands of the window. The
// core's rows are mapped onto ViewRow; the view keeps no state of its own
// beyond what it draws and the selection.
#pragma once

#include <QString>

#include "manager/core/manager_rows.h"

namespace zelko {

struct ViewRow {
  QString folder;       // column 0: instance folder, "zelkomail" or "zelkochat"
  QString port;         // column 1: decimal port, "2062-2064" for 2062
  QString status;       // column 2: "Running" or "Stop"
  QString description;  // column 3
  RowIcon icon = RowIcon::Instance;
};

}  // namespace zelko
