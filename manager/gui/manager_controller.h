// CManagerController: puts the manager core behind the window. The view
// shows the document's list through a model that observes it, the selection goes to the document, every
// command's enabled state is the document's rule, and every command runs the
// document's operation, with the dialogs in front where there are any.
//
// Responsiveness:
//  - the status refresh of the 5-second timer (and of Refresh) probes on a
//    worker thread, with its one-second waits there; the results are written
//    into the rows on the UI thread. Results that an operation may have
//    overtaken (one started meanwhile) are dropped; the next refresh follows.
//  - an operation (start, stop, information change, install, remove) runs on
//    the UI thread, its steps in their fixed order; its waits are the document's
//    clock, which the program makes an EventLoopClock, so the window paints
//    while it waits and its messages come in their order. While one runs,
//    every command but Hidden is disabled and timer refreshes are skipped;
//    closing the window waits for the operation's end (the window used to
//    take the close only then, too).
#pragma once

#include <QObject>
#include <QPointer>
#include <memory>
#include <thread>

#include "manager/core/qz_manager_doc.h"
#include "manager/gui/gui_clocks.h"
#include "manager/gui/logs_window.h"
#include "manager/gui/mail_queue_dialog.h"
#include "manager/gui/mail_settings_dialog.h"
#include "manager/gui/main_frame.h"
#include "manager/gui/manager_list_model.h"

namespace zelko {

class CManagerController : public QObject {
  Q_OBJECT

 public:
  // `op` is the document's operator; the dialogs take their fields through
  // it too. `refreshDivisor` shortens the refresh's waits (tests only).
  CManagerController(CMainFrame& frame, CQzManagerDoc& doc, Operator& op, int refreshDivisor = 1);
  ~CManagerController() override;

  // The list's first filling (with the empty-store hint when `showHint`).
  // Call before the window is shown.
  void InitialUpdate(bool showHint = true);
  // Starts the 5-second timer.
  void StartTimer();

  // Runs a command as the menu would; nothing while it is disabled.
  void RunCommand(Command command);
  // Starts a refresh on the worker unless one runs; false when one runs.
  bool StartRefresh();

  bool IsOperationRunning() const { return m_busy; }
  bool IsRefreshRunning() const { return m_refreshing; }
  CQzManagerDoc& doc() { return m_doc; }

  // The mail queue dialog, the mail settings dialog and the logs window,
  // made when first asked for and raised afterwards; they work on the mail
  // server's working folder (the source folder) and the manager's working
  // folder.
  CMailQueueDialog* OpenMailQueue();
  MailSettingsDialog* OpenMailSettings();
  CLogsWindow* OpenLogs();

  // "Start with the computer" on the selected row, as an operation: the
  // lingering notice follows in a message box when rows start only at login.
  void SetAutostart(bool on);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 signals:
  void refreshFinished();
  void operationFinished();

 private:
  // The view's selection, and the entry of its selected row (null for none):
  // the document's commands take the entry.
  Selection CurrentSelection() const;
  const CServerEntry* SelectedEntry() const;
  bool IsEnabled(Command command) const;
  void OnTimer();
  void OnRefreshDone(unsigned generation, std::vector<StatusProbe> probes, std::vector<bool> running);
  void JoinWorker();
  void ChangeInfo();
  void AddNewPort();

  CMainFrame& m_frame;
  CQzManagerDoc& m_doc;
  ManagerListModel m_model;
  Operator& m_op;
  int m_refreshDivisor;
  bool m_busy = false;
  bool m_refreshing = false;
  bool m_refreshFromTimer = false;
  bool m_closePending = false;
  unsigned m_generation = 0;
  std::unique_ptr<StoppableClock> m_workerClock;
  std::thread m_worker;
  QPointer<CMailQueueDialog> m_mailQueue;
  QPointer<MailSettingsDialog> m_mailSettings;
  QPointer<CLogsWindow> m_logs;
};

}  // namespace zelko
