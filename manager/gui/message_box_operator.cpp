// Message boxes of the manager; modal on the parent window when one is set.
#include "manager/gui/message_box_operator.h"

#include <QMessageBox>

namespace zelko {

// Shows each operator message or question as a modal QMessageBox run with exec and parented to
// m_parent. The parent is held by a QPointer, so a destroyed window leaves the box with no parent.
void MessageBoxOperator::Inform(const std::string& text) {
  QMessageBox box(QMessageBox::Warning, kApplicationTitle, QString::fromStdString(text), QMessageBox::Ok, m_parent);
  box.exec();
}

Answer MessageBoxOperator::Ask(const std::string& text, Buttons buttons) {
  const bool withCancel = buttons == Buttons::YesNoCancel;
  QMessageBox::StandardButtons set = QMessageBox::Yes | QMessageBox::No;
  if (withCancel) set |= QMessageBox::Cancel;
  QMessageBox box(QMessageBox::Question, kApplicationTitle, QString::fromStdString(text), set, m_parent);
  box.setEscapeButton(withCancel ? QMessageBox::Cancel : QMessageBox::No);
  switch (box.exec()) {
    case QMessageBox::Yes:
      return Answer::Yes;
    case QMessageBox::No:
      return Answer::No;
    default:
      // Any other result, such as closing the box, reads as Cancel when Cancel is offered,
      // otherwise as No.
      return withCancel ? Answer::Cancel : Answer::No;
  }
}

}  // namespace zelko
