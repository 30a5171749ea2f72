// CBrowseFolderDlg, "Browse Folder": a tree of folders only (no files, no
// hidden folders) from the file system's root, read level by level as the
// operator opens nodes, with the home folder opened at the start. The folder
// last chosen (clicked, or reached with the keys) is the result of Select;
// Select before any pick, Cancel and Escape leave the result empty. The
// result is an absolute path.
#pragma once

#include <QDialog>
#include <QFileSystemModel>
#include <QTreeView>

namespace zelko {

class CBrowseFolderDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CBrowseFolderDlg(QWidget* parent = nullptr);

  QString chosenFolder() const { return m_chosen; }
  QTreeView* tree() const { return m_tree; }
  QFileSystemModel* model() const { return m_model; }

 public slots:
  void reject() override;

 private:
  void onCurrentChanged(const QModelIndex& current);

  QString m_chosen;
  QFileSystemModel* m_model = nullptr;
  QTreeView* m_tree = nullptr;
};

}  // namespace zelko
