// The information dialog. Fields are taken in the order description, port;
// the first failure keeps the dialog open with the focus in the port field.
#include "manager/gui/service_info_dialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "manager/gui/field_taking.h"

namespace zelko {

// Fields are stored both in the members and in the widgets. After Cancel, port() and description()
// still return the values the caller set, because only takeFields overwrites them.
CServiceInfoDialog::CServiceInfoDialog(Operator& op, QWidget* parent) : QDialog(parent), m_op(op) {
  setWindowTitle("Service Information");
  m_folderLabel = new QLabel(this);
  m_folderLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  m_folderLabel->setMinimumWidth(240);
  m_portEdit = new QLineEdit(this);
  // The port field is only as wide as seven zeros at the current font, plus 12 pixels, which
  // leaves room for a five-digit port.
  m_portEdit->setMaximumWidth(m_portEdit->fontMetrics().horizontalAdvance(QStringLiteral("0000000")) + 12);
  m_descriptionEdit = new QLineEdit(this);

  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel("Path :", this), 0, 0);
  grid->addWidget(m_folderLabel, 0, 1);
  grid->addWidget(new QLabel("Port :", this), 1, 0);
  grid->addWidget(m_portEdit, 1, 1, Qt::AlignLeft);
  grid->addWidget(new QLabel("Description :", this), 2, 0);
  grid->addWidget(m_descriptionEdit, 2, 1);
  grid->setColumnStretch(1, 1);

  m_change = new QPushButton("Change", this);
  // Change is the default and Cancel is not auto-default, so Enter in either field runs the
  // validating accept below, not reject.
  m_change->setDefault(true);
  auto* cancel = new QPushButton("Cancel", this);
  cancel->setAutoDefault(false);
  connect(m_change, &QPushButton::clicked, this, &CServiceInfoDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(m_change);
  buttons->addWidget(cancel);
  buttons->addStretch();

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addLayout(buttons);
  // The height is fixed to the laid-out size hint, so only the width can be resized.
  setFixedHeight(sizeHint().height());
}

void CServiceInfoDialog::setFolder(const QString& folder) {
  m_folder = folder;
  m_folderLabel->setText(folder);
  m_folderLabel->setToolTip(folder);
}

void CServiceInfoDialog::setPort(int port) {
  m_port = port;
  m_portEdit->setText(QString::number(port));
}

void CServiceInfoDialog::setDescription(const QString& description) {
  m_description = description;
  m_descriptionEdit->setText(description);
}

bool CServiceInfoDialog::takeFields() {
  // The description is taken before the port, so a failing port still leaves the edited
  // description in m_description.
  m_description = m_descriptionEdit->text();
  const std::optional<int> port = TakePortField(*m_portEdit, m_op);
  // On failure m_port keeps its previous value.
  if (!port) return false;
  m_port = *port;
  return true;
}

void CServiceInfoDialog::accept() {
  // Only fields that pass close the dialog with Accepted. Otherwise it stays open for a
  // correction.
  if (takeFields()) QDialog::accept();
}

}  // namespace zelko
