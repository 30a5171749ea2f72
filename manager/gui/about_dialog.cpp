// The About box; see about_dialog.h. UI thread only; it has no logic of its
// own.
#include "manager/gui/about_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace zelko {

CAboutDialog::CAboutDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("About Zelko Manager");
  auto* icon = new QLabel(this);
  // The icon is drawn from the application's resources at 32 by 32 pixels.
  icon->setPixmap(QIcon(QStringLiteral(":/qzmanager/qzmanager-32.png")).pixmap(32, 32));
  // Top alignment keeps the icon level with the first line of text instead of centred beside the
  // column.
  icon->setAlignment(Qt::AlignTop);

  auto* texts = new QVBoxLayout;
  texts->addWidget(new QLabel("Zelko Manager ver 1.0", this));
  texts->addWidget(new QLabel("Manager of Zelko web server instances", this));
  // The stretches keep the texts and the OK button at the top of their columns.
  texts->addStretch();

  auto* ok = new QPushButton("OK", this);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  auto* buttons = new QVBoxLayout;
  buttons->addWidget(ok);
  buttons->addStretch();

  auto* layout = new QHBoxLayout(this);
  layout->addWidget(icon);
  layout->addLayout(texts, 1);
  layout->addLayout(buttons);
  // Fixed to the size hint once every widget is in place, so the box cannot be resized.
  setFixedSize(sizeHint());
}

}  // namespace zelko
