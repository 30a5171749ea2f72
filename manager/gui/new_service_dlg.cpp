// The new-instance dialog. Fields are taken in the order path, port,
// description; a port that fails keeps the description untaken and the
// focus in the port field. Browse... shows the members again, dropping what
// was typed since the fields were last taken, as it always has.
#include "manager/gui/new_service_dlg.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "manager/gui/browse_folder_dlg.h"
#include "manager/gui/field_taking.h"

namespace zelko {

// Builds the widgets, then shows the stored path, port and description, which start empty,
// kDefaultPort and empty. Only takeFields copies the fields into the members, and both Ping and
// Install run it first. Each then hands the members to the handler the owner set; with no handler
// set, the button does nothing once the fields are taken. Install's outcome decides whether the
// dialog ends, and Browse rewrites the path from the chosen folder through the path rule.
CNewServiceDlg::CNewServiceDlg(Operator& op, QWidget* parent) : QDialog(parent), m_op(op) {
  setWindowTitle("New Zelko Service");
  setWindowFlag(Qt::WindowMinimizeButtonHint, true);
  // The default chooser gives nothing when the browser is cancelled or returns an empty folder, so
  // onBrowse then keeps the current path.
  m_chooseFolder = [this]() -> std::optional<QString> {
    CBrowseFolderDlg browser(this);
    if (browser.exec() != QDialog::Accepted || browser.chosenFolder().isEmpty()) return std::nullopt;
    return browser.chosenFolder();
  };
  createControls();
  showFields();
}

void CNewServiceDlg::createControls() {
  m_pathEdit = new QLineEdit(this);
  m_pathEdit->setMinimumWidth(200);
  m_portEdit = new QLineEdit(this);
  m_portEdit->setMaximumWidth(m_portEdit->fontMetrics().horizontalAdvance(QStringLiteral("0000000")) + 12);
  m_descriptionEdit = new QLineEdit(this);
  m_browse = new QPushButton("Browse...", this);
  m_pingButton = new QPushButton("Ping", this);
  m_installButton = new QPushButton("Install", this);
  auto* cancel = new QPushButton("Cancel", this);
  // Only Install is ever the default: Enter anywhere runs it.
  for (QPushButton* button : {m_browse, m_pingButton, cancel}) button->setAutoDefault(false);
  m_installButton->setDefault(true);

  auto* install = new QGroupBox("Install Information", this);
  auto* grid = new QGridLayout(install);
  grid->addWidget(new QLabel("Path :", install), 0, 0);
  grid->addWidget(m_pathEdit, 0, 1, 1, 2);
  grid->addWidget(m_browse, 0, 3);
  grid->addWidget(new QLabel("Port :", install), 1, 0);
  grid->addWidget(m_portEdit, 1, 1);
  grid->addWidget(new QLabel("80(min) - 65000(max)", install), 1, 2);
  grid->addWidget(m_pingButton, 1, 3);
  grid->setColumnStretch(2, 1);

  auto* description = new QGroupBox("Description", this);
  auto* descriptionLayout = new QVBoxLayout(description);
  descriptionLayout->addWidget(m_descriptionEdit);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(m_installButton);
  buttons->addWidget(cancel);
  buttons->addStretch();

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(install);
  layout->addWidget(description);
  layout->addLayout(buttons);
  // The height is fixed to the layout's natural height, so only the width can be resized.
  setFixedHeight(sizeHint().height());

  connect(m_browse, &QPushButton::clicked, this, &CNewServiceDlg::onBrowse);
  connect(m_pingButton, &QPushButton::clicked, this, &CNewServiceDlg::onPing);
  connect(m_installButton, &QPushButton::clicked, this, &CNewServiceDlg::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Example: folder "/srv/" and port 8080 give "/srv/zelko8080". Only one trailing slash is cut, so
// "/srv//" gives "/srv//zelko8080".
QString CNewServiceDlg::defaultBrowsePath(const QString& folder, int port) {
  QString base = folder;
  if (base.endsWith('/')) base.chop(1);
  return base + "/zelko" + QString::number(port);
}

bool CNewServiceDlg::takeFields() {
  // The path is taken before the port is checked, so a failing port still updates m_path but
  // leaves m_port and m_description as they were.
  m_path = m_pathEdit->text();
  const std::optional<int> port = TakePortField(*m_portEdit, m_op);
  if (!port) return false;
  m_port = *port;
  m_description = m_descriptionEdit->text();
  return true;
}

void CNewServiceDlg::showFields() {
  m_pathEdit->setText(m_path);
  m_portEdit->setText(QString::number(m_port));
  m_descriptionEdit->setText(m_description);
}

void CNewServiceDlg::onBrowse() {
  const std::optional<QString> folder = m_chooseFolder ? m_chooseFolder() : std::nullopt;
  showFields();
  if (!folder || folder->isEmpty()) return;
  // The rule gets the last taken port, not whatever is in the port field now.
  m_path = m_pathRule(*folder, m_port);
  showFields();
}

void CNewServiceDlg::onPing() {
  if (takeFields() && m_ping) m_ping(m_port);
}

void CNewServiceDlg::accept() {
  if (!takeFields() || !m_install) return;
  // StayOpen leaves the dialog up with the taken values, so the operator can correct them and
  // press Install again.
  switch (m_install(m_path, m_port, m_description)) {
    case InstallOutcome::Installed:
      done(QDialog::Accepted);
      break;
    case InstallOutcome::Failed:
      done(QDialog::Rejected);
      break;
    case InstallOutcome::StayOpen:
      break;
  }
}

}  // namespace zelko
