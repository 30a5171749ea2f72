// The install progress dialog. The delay timer belongs to the dialog, so a
// dialog destroyed before it fired never starts the extraction.
#include "manager/gui/progress_dlg.h"

#include <QCloseEvent>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

namespace zelko {

// Builds a dialog that takes no input: its children accept no focus or mouse events, and with no
// close button it ends only through finish. The first show starts the animation and the one-second
// single-shot delay. The delay's timeout runs the extraction through QtConcurrent, and the
// watcher's finished signal brings the result back to finish on the UI thread.
CProgressDlg::CProgressDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Install");
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  m_animation = new InstallAnimation(this);
  m_status = new QLabel(this);
  m_status->setAlignment(Qt::AlignCenter);
  m_bar = new QProgressBar(this);
  m_bar->setRange(0, 100);
  m_bar->setValue(0);
  m_bar->setTextVisible(false);
  for (QWidget* child :
       {static_cast<QWidget*>(m_animation), static_cast<QWidget*>(m_status), static_cast<QWidget*>(m_bar)}) {
    child->setFocusPolicy(Qt::NoFocus);
    child->setAttribute(Qt::WA_TransparentForMouseEvents);
  }

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_animation, 0, Qt::AlignHCenter);
  layout->addWidget(m_status);
  layout->addWidget(m_bar);
  setFixedWidth(320);
  setFixedHeight(sizeHint().height());

  m_delay.setSingleShot(true);
  m_delay.setInterval(kExtractDelayMs);
  m_delay.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire up to 5 % early
  connect(&m_delay, &QTimer::timeout, this, &CProgressDlg::startExtraction);
  connect(&m_watcher, &QFutureWatcher<bool>::finished, this, [this] { finish(m_watcher.result()); });
}

CProgressDlg::~CProgressDlg() {
  m_delay.stop();
  // Stops a delay that has not fired yet, then blocks until a running extraction returns, so the
  // worker never outlives the dialog.
  m_watcher.waitForFinished();
}

void CProgressDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // showEvent comes again on each re-show, for instance after minimising; m_opened makes the
  // install start only once.
  if (m_opened) return;
  m_opened = true;
  m_status->setText("Install Progressing");
  m_animation->Play();
  m_pending = true;
  m_delay.start();
}

void CProgressDlg::startExtraction() {
  m_pending = false;
  if (!m_extract) {
    finish(false);
    return;
  }
  m_watcher.setFuture(QtConcurrent::run(
      [extract = m_extract, package = m_packagePath, target = m_targetFolder] { return extract(package, target); }));
}

void CProgressDlg::finish(bool unpacked) {
  m_bar->setValue(m_bar->maximum());
  m_animation->Stop();
  if (m_finish) m_finish(unpacked);
  m_ending = true;
  done(unpacked ? QDialog::Accepted : QDialog::Rejected);
}

void CProgressDlg::reject() {
  if (m_ending) QDialog::reject();
}

void CProgressDlg::closeEvent(QCloseEvent* event) {
  if (!m_ending) event->ignore();
}

}  // namespace zelko
