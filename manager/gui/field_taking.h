// Taking a port field the way the dialogs have always done it: the port
// reading of manager/core/port_text.h (qzctl's too). A failure shows the
// framework's text through the operator and puts the focus into the field
// with its text selected.
#pragma once

#include <QLineEdit>
#include <optional>

#include "manager/core/operator.h"
#include "manager/core/port_text.h"

namespace zelko {

// The port, or nothing after the message has been shown.
std::optional<int> TakePortField(QLineEdit& field, Operator& op);

}  // namespace zelko
