// Port field taking for the information and the new-instance dialogs.
#include "manager/gui/field_taking.h"

#include <QRegularExpression>

namespace zelko {

std::string RangeText(int minimum, int maximum) {
  return "Please enter an integer between " + std::to_string(minimum) + " and " + std::to_string(maximum) + ".";
}

namespace {

void FocusField(QLineEdit& field) {
  field.setFocus(Qt::OtherFocusReason);
  field.selectAll();
}

}  // namespace

std::optional<int> TakePortField(QLineEdit& field, Operator& op) {
  static const QRegularExpression integer(QStringLiteral("^\\s*[+-]?\\d+\\s*$"));
  const QString text = field.text();
  if (!integer.match(text).hasMatch()) {
    op.Inform(kNotAnIntegerText);
    FocusField(field);
    return std::nullopt;
  }
  bool fits = false;
  const qlonglong value = text.trimmed().toLongLong(&fits);
  // Digits too many for any integer are outside the range as well.
  if (!fits || value < kMinimumPort || value > kMaximumPort) {
    op.Inform(RangeText(kMinimumPort, kMaximumPort));
    FocusField(field);
    return std::nullopt;
  }
  return static_cast<int>(value);
}

}  // namespace zelko
