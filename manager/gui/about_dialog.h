// CAboutDialog: the application icon, "Zelko Manager ver 1.0", a second line
// and OK.
#pragma once

#include <QDialog>

namespace zelko {

class CAboutDialog : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDialog(QWidget* parent = nullptr);
};

}  // namespace zelko
