// Pictures of the window; see screenshot_mode.h. UI thread only; each step
// is queued on the frame's timers, so it runs once the window is shown.
#include "manager/gui/screenshot_mode.h"

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <thread>

#include "manager/core/aux_server.h"
#include "manager/gui/browse_folder_dlg.h"
#include "manager/gui/logs_window.h"
#include "manager/gui/mail_queue_dialog.h"
#include "manager/gui/mail_settings_dialog.h"
#include "manager/gui/manager_list_model.h"
#include "manager/gui/message_box_operator.h"
#include "manager/gui/new_service_dlg.h"
#include "manager/gui/progress_dlg.h"
#include "manager/gui/service_info_dialog.h"

namespace zelko {

namespace {

// Rows for a picture taken without any registered instance: a list of its
// own, shown in place of the document's.
void FillSampleRows(CQzManagerView& view) {
  if (view.RowCount() > 0) {
    view.SelectRow(std::min(2, view.RowCount() - 1));  // an instance row, when there is one
    return;
  }
  static ManagerList sample;
  static ManagerListModel model(sample);
  sample.Append(CServerEntry::Server(kMailServer, RunState::Running));
  sample.Append(CServerEntry::Server(kChatServer, RunState::Stop));
  sample.Append(CServerEntry("/srv/zelko80", 80, "Intranet", RunState::Running));
  sample.Append(CServerEntry("/srv/zelko8080", 8080, "Test site"));
  view.SetModel(&model);
  view.SelectRow(2);
}

void OpenDialog(CMainFrame& frame, const QString& which) {
  static MessageBoxOperator op;
  op.setParent(&frame);
  if (which == "about") {
    frame.ShowAbout();
  } else if (which == "info") {
    // The entry itself, as the Info command fills the dialog from it.
    const auto* model = qobject_cast<const ManagerListModel*>(frame.view()->list()->model());
    const CServerEntry* entry = model ? model->EntryAt(frame.view()->SelectedRow().value_or(0)) : nullptr;
    if (entry == nullptr) return;
    CServiceInfoDialog dialog(op, &frame);
    dialog.setFolder(QString::fromStdString(entry->folder()));
    dialog.setPort(entry->port());
    dialog.setDescription(QString::fromStdString(entry->description()));
    dialog.exec();
  } else if (which == "new") {
    CNewServiceDlg dialog(op, &frame);
    dialog.exec();
  } else if (which == "browse") {
    CBrowseFolderDlg dialog(&frame);
    dialog.exec();
  } else if (which == "mailqueue") {
    // Through the controller, on the real queue; its first message selected
    // once listed.
    emit frame.mailQueueRequested();
    QTimer::singleShot(1500, &frame, [&frame] {
      if (auto* dialog = frame.findChild<CMailQueueDialog*>()) dialog->table()->selectRow(0);
    });
  } else if (which == "mailsettings") {
    // Through the controller, on the real working folder, with the DNS check
    // of the domain it proposes (its first DKIM key's) under way.
    emit frame.mailSettingsRequested();
    if (auto* dialog = frame.findChild<MailSettingsDialog*>()) dialog->CheckDns();
  } else if (which == "logs") {
    emit frame.logsRequested();
  } else if (which == "progress") {
    CProgressDlg dialog(&frame);
    dialog.setExtractFunction([](const QString&, const QString&) {
      std::this_thread::sleep_for(std::chrono::seconds(60));
      return false;
    });
    dialog.exec();
  }
}

}  // namespace

bool PrepareScreenshot(CMainFrame& frame) {
  const QString which = qEnvironmentVariable("QZMANAGER_SCREENSHOT");
  if (which.isEmpty()) return false;
  if (which == "start-mail") {
    // The real list, the mail server's row, and Start as a click gives it:
    // the picture shows what the window then says.
    QTimer::singleShot(300, &frame, [&frame] {
      frame.view()->SelectRow(0);
      frame.action(Command::Start)->trigger();
    });
    return true;
  }
  FillSampleRows(*frame.view());
  if (which == "autostart") {
    // The context menu of the last row (a stopped instance in the real
    // list), opened as a right click opens it.
    QTimer::singleShot(300, &frame, [&frame] {
      QTreeView* list = frame.view()->list();
      const QPoint at = list->visualRect(list->model()->index(list->model()->rowCount() - 1, 0)).center();
      QContextMenuEvent event(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
      QCoreApplication::sendEvent(list->viewport(), &event);
    });
    return true;
  }
  // A dialog is pictured alone: without a window manager it would lie over
  // the main window's corner.
  if (which != "main") {
    QTimer::singleShot(300, &frame, [&frame, which] {
      frame.hide();
      OpenDialog(frame, which);
    });
  }
  return true;
}

}  // namespace zelko
