// The folder browser. QFileSystemModel reads each folder on a thread of its
// own the first time the folder is opened, so the dialog never waits for a
// large or slow folder.
#include "manager/gui/browse_folder_dlg.h"

#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QVBoxLayout>

namespace zelko {

CBrowseFolderDlg::CBrowseFolderDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Browse Folder");
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);

  m_model = new QFileSystemModel(this);
  m_model->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
  m_model->setReadOnly(true);
  m_model->setRootPath(QDir::rootPath());

  m_tree = new QTreeView(this);
  m_tree->setModel(m_model);
  for (int column = 1; column < m_model->columnCount(); ++column) m_tree->hideColumn(column);
  m_tree->setHeaderHidden(true);
  m_tree->setRootIsDecorated(true);
  m_tree->setMinimumSize(260, 300);
  const QModelIndex home = m_model->index(QDir::homePath());
  for (QModelIndex up = home; up.isValid(); up = up.parent()) m_tree->expand(up);
  m_tree->scrollTo(home);
  // The home folder is where the keys start, not a choice: without a
  // current item the tree would make its first item current when it gets
  // the focus, and that is no pick of the operator either.
  m_tree->selectionModel()->setCurrentIndex(home, QItemSelectionModel::NoUpdate);

  auto* select = new QPushButton("Select", this);
  select->setDefault(true);
  auto* cancel = new QPushButton("Cancel", this);
  cancel->setAutoDefault(false);
  connect(select, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &CBrowseFolderDlg::reject);
  // A pick is a click on a folder (also the one that is current already) or
  // a move to another with the keys.
  connect(m_tree->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current) { onCurrentChanged(current); });
  connect(m_tree, &QTreeView::clicked, this, [this](const QModelIndex& index) { onCurrentChanged(index); });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(select);
  buttons->addWidget(cancel);
  buttons->addStretch();
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_tree);
  layout->addLayout(buttons);
}

void CBrowseFolderDlg::onCurrentChanged(const QModelIndex& current) {
  if (!current.isValid()) return;
  const QString path = m_model->filePath(current);
  if (!path.isEmpty() && QDir::isAbsolutePath(path)) m_chosen = QDir(path).absolutePath();
}

void CBrowseFolderDlg::reject() {
  m_chosen.clear();
  QDialog::reject();
}

}  // namespace zelko
