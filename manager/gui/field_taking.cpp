// Port field taking for the information and the new-instance dialogs.
#include "manager/gui/field_taking.h"

namespace zelko {

namespace {

void FocusField(QLineEdit& field) {
  field.setFocus(Qt::OtherFocusReason);
  field.selectAll();
}

}  // namespace

std::optional<int> TakePortField(QLineEdit& field, Operator& op) {
  PortReading reading = ReadPort(field.text().toStdString());
  if (!reading.port) {
    op.Inform(std::string(reading.refusal));
    FocusField(field);
  }
  return reading.port;
}

}  // namespace zelko
