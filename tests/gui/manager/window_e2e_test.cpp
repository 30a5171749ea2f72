// One whole path through the window with real processes, build/dist as the
// source folder: Add new port with the New Zelko Service dialog and the
// progress dialog unpacking the built zelko.cab, Start through the launcher,
// Stop through the stop request, Remove port. Runs inside the isolation
// harness; every message box is answered by the scripted operator.
#include <QLineEdit>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <csignal>
#include <fstream>

#include "manager/gui/new_service_dlg.h"
#include "platform/process.h"
#include "tests/gui/manager/window_support.h"
#include "tests/support/scoped_env.h"

using zelko::Answer;
using zelko::Command;
using zelko::test::Window;
using Texts = std::vector<std::string>;

namespace {

int FreePort() {
  QTcpServer server;
  if (!server.listen(QHostAddress::Any, 0)) return 0;
  return server.serverPort();
}

// The launcher's processes named by an instance folder's pid files.
std::vector<pid_t> InstancePids(const QString& folder) {
  std::vector<pid_t> pids;
  for (const char* file : {"/data/parent.pid", "/data/child.pid"}) {
    std::ifstream in((folder + file).toStdString());
    for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

// Runs `act` on the modal dialog of type T once it is shown.
template <typename T>
void WhenModal(std::function<void(T&)> act) {
  auto* poll = new QTimer;
  poll->setInterval(50);
  QObject::connect(poll, &QTimer::timeout, [poll, act] {
    if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
      poll->stop();
      poll->deleteLater();
      act(*dialog);
    }
  });
  poll->start();
}

}  // namespace

class WindowE2eTest : public QObject {
  Q_OBJECT

 private slots:
  void installStartStopRemove() {
    const zelko::test::ScopedEnv stopGrace("ZELKOWEB_STOP_GRACE", "2");
    Window window(1, 1, QStringLiteral(ZELKO_DIST_DIR));
    window.controller->InitialUpdate(false);
    window.frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window.frame));
    zelko::CQzManagerView* view = window.frame.view();
    const int serverRows = view->RowCount();  // the mail and chat rows of build/dist
    QCOMPARE(serverRows, 2);

    // Add new port: the dialog's fields, Install, the progress dialog.
    const int port = FreePort();
    QVERIFY(port > 0);
    const QString folder = window.temp.filePath("site");
    m_folder = folder;
    WhenModal<zelko::CNewServiceDlg>([&](zelko::CNewServiceDlg& dialog) {
      dialog.pathField()->setText(folder);
      dialog.portField()->setText(QString::number(port));
      dialog.descriptionField()->setText("through the window");
      QTest::keyClick(dialog.descriptionField(), Qt::Key_Return);  // Enter runs Install
    });
    window.frame.action(Command::AddNewPort)->trigger();
    QCOMPARE(window.op.Shown().size(), size_t{1});
    QVERIFY2(window.op.Shown()[0].starts_with("Successfully Installed!!!"), window.op.Shown()[0].c_str());
    window.op.Clear();
    QCOMPARE(view->RowCount(), serverRows + 1);
    const int row = serverRows;
    QCOMPARE(view->Row(row).folder, folder);
    QCOMPARE(view->Row(row).port, QString::number(port));
    QCOMPARE(view->Row(row).status, QString("Stop"));
    QVERIFY(QFile::exists(folder + "/www/index.html"));

    // Start.
    view->SelectRow(row);
    QVERIFY(window.frame.action(Command::Start)->isEnabled());
    window.frame.action(Command::Start)->trigger();
    if (view->Row(row).status != "Running") {
      // A start report later than the 20 probes (a loaded machine): the
      // instance comes up all the same and the next refresh shows it.
      QCOMPARE(window.op.Shown(), Texts{"Can't Starting Zelko Service"});
      window.op.Clear();
      QTRY_VERIFY_WITH_TIMEOUT(InstancePids(folder).size() >= 2, 15000);
      QSignalSpy refreshed(window.controller.get(), &zelko::CManagerController::refreshFinished);
      QTRY_VERIFY_WITH_TIMEOUT(
          window.controller->StartRefresh() && refreshed.wait(10000) && view->Row(row).status == "Running", 20000);
    }
    QVERIFY(window.op.Shown().empty());
    QCOMPARE(view->Row(row).status, QString("Running"));
    QVERIFY(window.frame.action(Command::Stop)->isEnabled());
    QVERIFY(!window.frame.action(Command::Start)->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(InstancePids(folder).size() >= 2, 15000);
    const std::vector<pid_t> pids = InstancePids(folder);

    // Stop.
    window.frame.action(Command::Stop)->trigger();
    QVERIFY2(window.op.Shown().empty(), window.op.Shown().empty() ? "" : window.op.Shown()[0].c_str());
    QCOMPARE(view->Row(row).status, QString("Stop"));
    QTRY_VERIFY_WITH_TIMEOUT(std::none_of(pids.begin(), pids.end(), [](pid_t pid) { return zelko::ProcessRuns(pid); }),
                             10000);

    // Remove port: two questions, then the folder and the row are gone.
    window.op.QueueAnswer(Answer::Yes);
    window.op.QueueAnswer(Answer::Yes);
    window.frame.action(Command::RemovePort)->trigger();
    QCOMPARE(window.op.Shown(), (Texts{"All Data will be lost\nContinue?\n(You must close the other explorer programs)",
                                       "really?", "Remove Complete!!!"}));
    QCOMPARE(view->RowCount(), serverRows);
    QVERIFY(!QFile::exists(folder));
    QVERIFY(window.doc->Store().ReadSlots().empty());
  }

  void cleanup() {
    // Whatever a failed step left running.
    if (m_folder.isEmpty()) return;
    for (pid_t pid : InstancePids(m_folder))
      if (zelko::ProcessRunsProgram(pid, "zelko")) ::kill(pid, SIGKILL);
  }

 private:
  QString m_folder;
};

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  WindowE2eTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "window_e2e_test.moc"
