// CServiceInfoDialog, "Service Information": shows an instance's folder and
// lets the operator change its port (80 to 65000) and description. Change
// closes the dialog with Accepted only when the fields pass; the caller reads
// port() and description() after exec().
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "manager/core/operator.h"

namespace zelko {

class CServiceInfoDialog : public QDialog {
  Q_OBJECT

 public:
  CServiceInfoDialog(Operator& op, QWidget* parent = nullptr);

  // Fill before exec().
  void setFolder(const QString& folder);
  void setPort(int port);
  void setDescription(const QString& description);

  QString folder() const { return m_folder; }
  int port() const { return m_port; }
  QString description() const { return m_description; }

  QLineEdit* portField() const { return m_portEdit; }
  QLineEdit* descriptionField() const { return m_descriptionEdit; }
  QPushButton* changeButton() const { return m_change; }

 public slots:
  void accept() override;

 private:
  bool takeFields();

  Operator& m_op;
  QString m_folder;
  int m_port = 0;
  QString m_description;
  QLabel* m_folderLabel = nullptr;
  QLineEdit* m_portEdit = nullptr;
  QLineEdit* m_descriptionEdit = nullptr;
  QPushButton* m_change = nullptr;
};

}  // namespace zelko
