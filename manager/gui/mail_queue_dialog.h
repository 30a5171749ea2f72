// CMailQueueDialog: the mail server's outbound queue (View > Mail queue..., or
// a double click on the mail row): one row per queued message with the
// columns of `qzctl mail queue`, the buttons "Retry now" and "Remove" for
// the selected message, and the selected message's lines of the mail log
// below.
//
// Everything that touches the spool runs on a worker thread (QtConcurrent),
// as the status refresh does: the listing every two seconds and after each
// button, and the retry and removal themselves. Their results are shown on
// the UI thread; a load that finds the dialog gone is simply dropped. The
// removal asks first and tells when an attempt runs, through the Operator.
#pragma once

#include <QDialog>
#include <QFutureWatcher>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <string>
#include <vector>

#include "mailserver/context/mail_context.h"
#include "mailserver/control/mail_queue.h"
#include "manager/core/operator.h"

namespace zelko {

class CMailQueueDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kReloadMs = 2000;
  enum Column { kId, kSize, kTries, kNextTry, kSender, kRecipient, kLastLog, kColumnCount };

  CMailQueueDialog(Operator& op, mail::SpoolFolders folders, QWidget* parent = nullptr);
  ~CMailQueueDialog() override;

  QTableWidget* table() const { return m_table; }
  QPlainTextEdit* logView() const { return m_log; }
  QPushButton* retryButton() const { return m_retry; }
  QPushButton* removeButton() const { return m_remove; }
  QLabel* statusLabel() const { return m_status; }
  // The id of the selected row, "" without one.
  QString SelectedId() const;

 public slots:
  // Starts a load on the worker unless one runs (then one follows it).
  void Reload();

 signals:
  // A load's results are on the screen.
  void loaded();

 private:
  struct Snapshot {
    std::vector<mail::QueuedMessage> queue;
    std::string selected;
    std::vector<std::string> selectedLog;
  };
  static Snapshot Load(const mail::SpoolFolders& folders, const std::string& selected);
  void Show(const Snapshot& snapshot);
  void RetrySelected();
  void RemoveSelected();
  void UpdateButtons();

  Operator& m_op;
  const mail::SpoolFolders m_folders;
  QTableWidget* m_table = nullptr;
  QPlainTextEdit* m_log = nullptr;
  QPushButton* m_retry = nullptr;
  QPushButton* m_remove = nullptr;
  QLabel* m_status = nullptr;
  QTimer m_timer;
  QFutureWatcher<Snapshot> m_loading;
  QFutureWatcher<mail::QueueActionResult> m_acting;
  QString m_actingId;
  bool m_reloadPending = false;
  bool m_sized = false;
};

// What the dialog says of a retry or removal.
QString QueueActionText(mail::QueueActionResult result, const QString& id, bool removal);

}  // namespace zelko
