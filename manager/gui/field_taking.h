// Taking a port field the way the dialogs have always done it: an integer
// (blanks around it and a sign allowed), then the range check. A failure
// shows the framework's text through the operator and puts the focus into
// the field with its text selected.
#pragma once

#include <QLineEdit>
#include <optional>

#include "manager/core/operator.h"

namespace zelko {

inline constexpr int kMinimumPort = 80;
inline constexpr int kMaximumPort = 65000;
inline constexpr const char* kNotAnIntegerText = "Please enter an integer.";

// "Please enter an integer between 80 and 65000." for the given bounds.
std::string RangeText(int minimum, int maximum);

// The port, or nothing after the message has been shown.
std::optional<int> TakePortField(QLineEdit& field, Operator& op);

}  // namespace zelko
