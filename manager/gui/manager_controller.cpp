// The window over the manager core; see manager_controller.h.
#include "manager/gui/manager_controller.h"

#include <QEvent>
#include <QMetaObject>
#include <functional>

#include "manager/core/launch_line.h"
#include "manager/core/port_rights.h"
#include "manager/core/working_folder.h"
#include "manager/gui/new_service_dlg.h"
#include "manager/gui/progress_dlg.h"
#include "manager/gui/service_info_dialog.h"

namespace zelko {

CManagerController::CManagerController(CMainFrame& frame, CQzManagerDoc& doc, Operator& op, int refreshDivisor)
    : m_frame(frame), m_doc(doc), m_model(doc.List()), m_op(op), m_refreshDivisor(refreshDivisor) {
  // The document reports list changes to m_model, which was built from the same list. The
  // destructor detaches both in reverse.
  m_doc.SetListObserver(&m_model);
  CQzManagerView* view = m_frame.view();
  view->SetModel(&m_model);
  // The rule calls back into this object, which is why the destructor clears it.
  view->SetEnableRule([this](Command command) { return IsEnabled(command); });
  connect(view, &CQzManagerView::commandRequested, this, &CManagerController::RunCommand);
  connect(view, &CQzManagerView::statusRefreshDue, this, &CManagerController::OnTimer);
  connect(&m_frame, &CMainFrame::mailQueueRequested, this, &CManagerController::OpenMailQueue);
  connect(&m_frame, &CMainFrame::mailSettingsRequested, this, &CManagerController::OpenMailSettings);
  connect(&m_frame, &CMainFrame::logsRequested, this, &CManagerController::OpenLogs);
  connect(&m_frame, &CMainFrame::autostartToggled, this, &CManagerController::SetAutostart);
  m_frame.SetAutostartRule([this] {
    const CServerEntry* entry = SelectedEntry();
    return entry != nullptr && m_doc.IsAutostartOn(*entry);
  });
  // Watches the frame's close events so that a close can be held back during an operation.
  m_frame.installEventFilter(this);
}

bool CManagerController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &m_frame && event->type() == QEvent::Close && m_busy) {
    // The ignored close is replayed by RunCommand or SetAutostart once m_busy falls.
    m_closePending = true;  // closed when the operation has ended
    event->ignore();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

CManagerController::~CManagerController() {
  // The filter goes first so that no close is held after this point. Joining stops the worker's
  // clock. A result already posted has this object as its context, and Qt drops it once the object
  // is gone.
  m_frame.removeEventFilter(this);
  JoinWorker();
  m_frame.view()->SetEnableRule({});  // the rules ask this object
  m_frame.SetAutostartRule({});
  m_frame.view()->SetModel(nullptr);
  m_doc.SetListObserver(nullptr);
}

void CManagerController::JoinWorker() {
  // The clock is stopped before the join, and the worker checks it after its probes. A stopped run
  // posts no result.
  if (m_workerClock) m_workerClock->Stop();
  if (m_worker.joinable()) m_worker.join();
}

void CManagerController::InitialUpdate(bool showHint) { m_doc.InitialUpdate(showHint); }

void CManagerController::StartTimer() { m_frame.view()->StartStatusTimer(); }

Selection CManagerController::CurrentSelection() const {
  const CQzManagerView* view = m_frame.view();
  Selection selection;
  // focused is the single selected row, if any. any tells whether at least one row is selected.
  if (std::optional<int> row = view->SelectedRow()) selection.focused = static_cast<size_t>(*row);
  selection.any = !view->SelectedRows().empty();
  return selection;
}

const CServerEntry* CManagerController::SelectedEntry() const {
  const std::optional<size_t> row = CurrentSelection().focused;
  // Null when no row is focused.
  return row ? m_doc.List().At(*row) : nullptr;
}

bool CManagerController::IsEnabled(Command command) const {
  // While busy, every command is disabled.
  if (m_busy) return false;
  return CommandEnabled(command, m_doc.List(), CurrentSelection());
}

void CManagerController::RunCommand(Command command) {
  // A command that arrives while busy or disabled is ignored.
  if (m_busy || !IsEnabled(command)) return;
  // Refresh and Hidden never set m_busy; a refresh runs on the worker.
  if (command == Command::Refresh) {
    StartRefresh();
    return;
  }
  if (command == Command::Hidden) {
    m_frame.HideToTray();
    return;
  }
  m_busy = true;
  ++m_generation;  // a refresh planned before this operation is out of date
  // With m_busy set, IsEnabled is false for all, so every command greys out for the operation.
  m_frame.UpdateCommandStates();
  switch (command) {
    case Command::Start:
      m_doc.Start(SelectedEntry());
      break;
    case Command::Stop:
      m_doc.Stop(SelectedEntry());
      break;
    case Command::Info:
      ChangeInfo();
      break;
    case Command::RemovePort:
      // The document has no selection after a removal; nor has the list.
      if (m_doc.RemovePort(SelectedEntry()) == RemoveOutcome::Removed) m_frame.view()->list()->clearSelection();
      break;
    case Command::AddNewPort:
      AddNewPort();
      break;
    case Command::Refresh:
    case Command::Hidden:
    case Command::Autostart:  // an item of its own (SetAutostart)
      break;
  }
  m_busy = false;
  m_frame.UpdateCommandStates();
  emit operationFinished();
  // A close asked for during the operation happens only now.
  if (m_closePending) {
    m_closePending = false;
    m_frame.close();
  }
}

void CManagerController::SetAutostart(bool on) {
  const CServerEntry* entry = SelectedEntry();
  if (m_busy || entry == nullptr || !IsEnabled(Command::Autostart)) {
    m_frame.UpdateCommandStates();  // the item shows the row as it is
    return;
  }
  m_busy = true;
  ++m_generation;
  m_frame.UpdateCommandStates();
  // Lingering is turned on only after autostart was successfully switched on. An empty notice
  // means there is nothing to tell the operator.
  if (m_doc.SetAutostart(*entry, on) && on) {
    const std::string notice = m_doc.TurnOnLingering();
    if (!notice.empty()) m_op.Inform(notice);
  }
  m_busy = false;
  m_frame.UpdateCommandStates();
  emit operationFinished();
  if (m_closePending) {
    m_closePending = false;
    m_frame.close();
  }
}

void CManagerController::ChangeInfo() {
  const CServerEntry* entry = SelectedEntry();
  if (entry == nullptr) return;
  const ServiceInfo info = CQzManagerDoc::InfoOf(*entry);
  CServiceInfoDialog dialog(m_op, &m_frame);
  dialog.setFolder(QString::fromStdString(info.folder));
  dialog.setPort(info.port);
  dialog.setDescription(QString::fromStdString(info.description));
  if (dialog.exec() != QDialog::Accepted) return;
  // Starts from a copy, so the folder stays and only the port and description come from the
  // dialog.
  ServiceInfo changed = info;
  changed.port = dialog.port();
  changed.description = dialog.description().toStdString();
  // The dialog's wait lets only the status refresh run, which moves no entry.
  m_doc.ChangeInfo(entry, changed);
}

void CManagerController::AddNewPort() {
  InstanceInstaller& installer = m_doc.Installer();
  CNewServiceDlg dialog(m_op, &m_frame);
  // The proposed port is based on the launcher's path in the base folder.
  dialog.setPort(ProposedInstancePort(m_doc.BaseFolder() + "/" + std::string(kLauncherName)));
  dialog.setPingHandler([&installer](int port) { installer.Ping(port); });
  dialog.setBrowsePathRule([](const QString& folder, int port) {
    return QString::fromStdString(InstanceInstaller::BrowsePath(folder.toStdString(), port));
  });
  dialog.setInstallHandler([this, &installer, &dialog](const QString& path, int port, const QString& description) {
    std::optional<InstallJob> job = installer.PrepareInstall(path.toStdString(), port, description.toStdString());
    // If PrepareInstall gives no job, the new-service dialog stays open.
    if (!job) return InstallOutcome::StayOpen;
    CProgressDlg progress(&dialog);
    progress.setPackagePath(QString::fromStdString(job->packagePath));
    progress.setTargetFolder(QString::fromStdString(job->target));
    progress.setPort(port);
    progress.setExtractFunction(
        [job = *job](const QString&, const QString&) { return InstanceInstaller::ExtractPackage(job); });
    progress.setFinishFunction([&installer, job = *job](bool unpacked) { installer.FinishExtraction(job, unpacked); });
    // A rejected progress dialog reports Failed, not Installed.
    if (progress.exec() != QDialog::Accepted) return InstallOutcome::Failed;
    installer.CompleteInstall(*job);  // a full store has told the operator; the row stays
    return InstallOutcome::Installed;
  });
  dialog.exec();
}

bool CManagerController::StartRefresh() {
  // Only one refresh runs at a time; a second request returns false.
  if (m_refreshing) return false;
  // Assigning to a still joinable std::thread would call std::terminate, so the join must come
  // before the new thread is made.
  JoinWorker();  // the last worker has ended; its thread is collected here
  m_refreshing = true;
  std::vector<StatusProbe> probes = m_doc.Status().Plan();
  // Each refresh gets a fresh clock. The old one is released here, after its thread was joined.
  m_workerClock = std::make_unique<StoppableClock>(m_refreshDivisor);
  const unsigned generation = m_generation;
  m_worker = std::thread(
      [this, generation, probes = std::move(probes), probe = m_doc.PortProbe(), clock = m_workerClock.get()]() mutable {
        std::vector<bool> running = StatusRefresh::RunProbes(probes, probe, *clock);
        if (clock->Stopped()) return;  // the window is going away
        // A queued call with this as its context runs OnRefreshDone on the UI thread.
        QMetaObject::invokeMethod(
            this,
            [this, generation, probes = std::move(probes), running = std::move(running)]() mutable {
              OnRefreshDone(generation, std::move(probes), std::move(running));
            },
            Qt::QueuedConnection);
      });
  return true;
}

void CManagerController::OnRefreshDone(unsigned generation, std::vector<StatusProbe> probes,
                                       std::vector<bool> running) {
  m_refreshing = false;
  // An operation that began after the plan may have changed rows or
  // statuses since: its own outcome stands, the next refresh looks again.
  if (!m_busy && generation == m_generation) {
    // Example: a refresh planned at generation 4 sees Stop begin, which makes it 5. Its result is
    // then dropped and the statuses stay as Stop left them.
    m_doc.Status().Apply(probes, running);
  }
  if (m_refreshFromTimer) {
    m_refreshFromTimer = false;
    // The timer restarts only when a refresh finishes, so refreshes never overlap.
    m_frame.view()->RestartStatusTimer();
  }
  emit refreshFinished();
}

void CManagerController::OnTimer() {
  // The timer starts again after each refresh; while an operation or a
  // refresh runs, this turn is skipped.
  if (m_busy || m_refreshing) {
    if (m_refreshing)
      m_refreshFromTimer = true;  // the running refresh restarts it
    else
      m_frame.view()->RestartStatusTimer();
    return;
  }
  m_refreshFromTimer = true;
  StartRefresh();
}

// Shown without blocking the main window; one of each at a time.
template <typename Window>
Window* ShowOnce(QPointer<Window>& kept, const std::function<Window*()>& make) {
  // With WA_DeleteOnClose, a closed window deletes itself and the QPointer becomes null, so the
  // next request builds a new one.
  if (!kept) {
    kept = make();
    kept->setAttribute(Qt::WA_DeleteOnClose);
  }
  kept->show();
  kept->raise();
  kept->activateWindow();
  return kept;
}

CMailQueueDialog* CManagerController::OpenMailQueue() {
  return ShowOnce<CMailQueueDialog>(
      m_mailQueue, [this] { return new CMailQueueDialog(m_op, mail::SpoolFoldersOf(m_doc.BaseFolder()), &m_frame); });
}

MailSettingsDialog* CManagerController::OpenMailSettings() {
  return ShowOnce<MailSettingsDialog>(m_mailSettings,
                                      [this] { return new MailSettingsDialog(m_op, m_doc.BaseFolder(), &m_frame); });
}

CLogsWindow* CManagerController::OpenLogs() {
  return ShowOnce<CLogsWindow>(m_logs, [this] {
    // The logs window watches the mail log from the spool folders and sources from the current
    // folder.
    return new CLogsWindow(LogSourcesOf(mail::SpoolFoldersOf(m_doc.BaseFolder()).mailLog, CurrentFolder()), &m_frame);
  });
}

}  // namespace zelko
