// CProgressDlg, "Install": shown while the package is unpacked into a new
// instance's folder. It has no close button and takes no input; it closes by
// itself. One second after it opens, the extraction runs on a worker thread
// (the window keeps painting and the animation keeps moving); then the bar
// is set full, the animation stops, the finish function runs on the UI thread
// and the dialog ends with Accepted when the package was unpacked, else
// Rejected.
//
// Seams for the core:
//  - setExtractFunction(package, target) -> unpacked: runs OFF the UI thread;
//    it must not touch widgets or the operator;
//  - setFinishFunction(unpacked): runs on the UI thread before the dialog
//    ends; it shows the success or failure message and cleans up after a
//    failure.
#pragma once

#include <QDialog>
#include <QFutureWatcher>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <functional>

#include "manager/gui/install_animation.h"

namespace zelko {

class CProgressDlg : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kExtractDelayMs = 1000;
  using ExtractFunction = std::function<bool(const QString& package, const QString& target)>;
  using FinishFunction = std::function<void(bool unpacked)>;

  explicit CProgressDlg(QWidget* parent = nullptr);
  ~CProgressDlg() override;

  void setPackagePath(const QString& path) { m_packagePath = path; }
  void setTargetFolder(const QString& folder) { m_targetFolder = folder; }
  void setPort(int port) { m_port = port; }
  void setExtractFunction(ExtractFunction extract) { m_extract = std::move(extract); }
  void setFinishFunction(FinishFunction finish) { m_finish = std::move(finish); }

  QString packagePath() const { return m_packagePath; }
  QString targetFolder() const { return m_targetFolder; }
  int port() const { return m_port; }
  bool isInstallPending() const { return m_pending; }
  QProgressBar* progressBar() const { return m_bar; }
  QLabel* statusLabel() const { return m_status; }
  InstallAnimation* animation() const { return m_animation; }

 public slots:
  void reject() override;  // Escape and the window manager's close do nothing

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void startExtraction();
  void finish(bool unpacked);

  QString m_packagePath;
  QString m_targetFolder;
  int m_port = 0;
  ExtractFunction m_extract;
  FinishFunction m_finish;
  bool m_opened = false;
  bool m_pending = false;
  bool m_ending = false;
  QTimer m_delay;
  QFutureWatcher<bool> m_watcher;
  InstallAnimation* m_animation = nullptr;
  QLabel* m_status = nullptr;
  QProgressBar* m_bar = nullptr;
};

}  // namespace zelko
