// The window over the manager core: each command's enabled state is the
// core's rule for the selected row, the rows shown are the core's, and the
// window keeps turning its event loop while a refresh of 50 instances probes
// and while a stop polls for its request (with its questions in order).
#include <QSignalSpy>
#include <QTest>
#include <set>

#include "manager/gui/service_info_dialog.h"
#include "tests/gui/manager/window_support.h"
#include "tests/support/scoped_env.h"

using zelko::Answer;
using zelko::Command;
using zelko::RowIcon;
using zelko::test::TurnMeter;
using zelko::test::Window;
using Texts = std::vector<std::string>;

class ControllerTest : public QObject {
  Q_OBJECT

 private slots:
  // Rows: the mail server (running), an instance that runs, one that does
  // not; what each command is for each selection.
  void enableStatePerRow() {
    QTemporaryDir source;
    QFile mail(source.filePath("zelkomail"));
    QVERIFY(mail.open(QIODevice::WriteOnly));  // present is enough for its row
    mail.close();
    zelko::test::ScopedEnv mailPort("ZELKOMAIL_PORT", "2525");
    Window window(1, 1, source.path());
    window.doc->SetPortProbe([](int port) { return port == 2525 || port == 8080; });
    window.controller->InitialUpdate(false);
    window.doc->Installer().AddInstance(window.temp.filePath("a").toStdString(), 8080, "runs", true);
    window.doc->Installer().AddInstance(window.temp.filePath("b").toStdString(), 8081, "rests", true);
    mailPort.Restore();

    zelko::CQzManagerView* view = window.frame.view();
    QCOMPARE(view->RowCount(), 3);
    QCOMPARE(view->Row(0).folder, QString("zelkomail"));
    QCOMPARE(view->Row(0).icon, RowIcon::MailServer);
    QCOMPARE(view->Row(1).status, QString("Running"));
    QCOMPARE(view->Row(2).status, QString("Stop"));
    QCOMPARE(view->Row(2).description, QString("rests"));

    const Command commands[] = {Command::AddNewPort, Command::RemovePort, Command::Start, Command::Stop,
                                Command::Info,       Command::Refresh,    Command::Hidden};
    struct Case {
      int row;                    // -1: nothing selected
      std::vector<bool> enabled;  // in the order of `commands`
    };
    const Case cases[] = {
        {-1, {true, true, false, false, false, true, true}},
        {0, {false, false, false, true, true, true, true}},  // mail server, running
        {1, {true, true, false, true, true, true, true}},    // instance, running
        {2, {true, true, true, false, true, true, true}},    // instance, stopped
    };
    for (const Case& c : cases) {
      if (c.row < 0)
        view->list()->clearSelection();
      else
        view->SelectRow(c.row);
      for (size_t i = 0; i < std::size(commands); ++i) {
        QVERIFY2(window.frame.action(commands[i])->isEnabled() == c.enabled[i],
                 qPrintable(QString("row %1, command %2").arg(c.row).arg(static_cast<int>(commands[i]))));
      }
    }
  }

  // The refresh's probes and waits run on a worker: the window's timers keep
  // firing, the results land in the rows on the UI thread, and the 5-second
  // timer starts again once the refresh has ended.
  void timerFiresDuringARefreshOfFiftyInstances() {
    Window window(1, 50);  // the one-second waits take 20 ms here
    window.doc->SetPortProbe([](int port) { return port == 20007; });
    window.controller->InitialUpdate(false);
    for (int i = 0; i < 50; ++i)
      window.doc->Installer().AddInstance(window.temp.filePath(QString("i%1").arg(i)).toStdString(), 20000 + i, "",
                                          true);
    window.frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window.frame));

    QSignalSpy finished(window.controller.get(), &zelko::CManagerController::refreshFinished);
    TurnMeter meter;
    meter.Start();
    QVERIFY(!window.frame.view()->IsStatusTimerActive());
    emit window.frame.view()->statusRefreshDue();  // the 5-second timer fired
    QVERIFY(window.controller->IsRefreshRunning());
    QVERIFY2(!window.controller->StartRefresh(), "one refresh at a time");
    QVERIFY(finished.wait(30000));
    meter.Stop();
    QVERIFY2(meter.Turns() >= 20, qPrintable(QString::number(meter.Turns())));
    QVERIFY2(meter.LongestGapMs() < 500, qPrintable(QString::number(meter.LongestGapMs())));
    QVERIFY(window.frame.view()->IsStatusTimerActive());  // again, after the refresh
    QCOMPARE(window.frame.view()->Row(7).status, QString("Running"));
    QCOMPARE(window.frame.view()->Row(8).status, QString("Stop"));
  }

  // A stop whose request nobody takes polls ten times, then asks; the window
  // turns meanwhile, offers no second command, skips its timer refresh, and
  // closes only once the stop has ended.
  void timerFiresDuringAStopThatPolls() {
    Window window(20);  // the stop's one-second waits take 50 ms here
    const QString folder = window.temp.filePath("site");
    QDir().mkpath(folder + "/data");
    window.doc->SetPortProbe([](int port) { return port == 8090; });
    window.controller->InitialUpdate(false);
    window.doc->Installer().AddInstance(folder.toStdString(), 8090, "", true);
    window.frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window.frame));
    window.frame.view()->SelectRow(0);
    QVERIFY(window.frame.action(Command::Stop)->isEnabled());

    window.op.QueueAnswer(Answer::Cancel);
    TurnMeter meter;
    bool commandOffered = false;
    bool refreshedMeanwhile = false;
    bool shownAfterClose = false;
    meter.OnTurn([&] {
      commandOffered = commandOffered || window.frame.action(Command::Start)->isEnabled() ||
                       window.frame.action(Command::Info)->isEnabled();
      if (meter.Turns() == 3) {
        emit window.frame.view()->statusRefreshDue();  // the 5-second timer fires now
        refreshedMeanwhile = window.controller->IsRefreshRunning();
      }
      if (meter.Turns() == 5) {
        window.frame.close();
        shownAfterClose = window.frame.isVisible();
      }
    });
    meter.Start();
    window.frame.action(Command::Stop)->trigger();
    meter.Stop();
    QCOMPARE(window.op.Shown(), (Texts{"Service is busy(now shutdowning).\nRetry?", "Stopping service is canceled!"}));
    QVERIFY2(meter.Turns() >= 20, qPrintable(QString::number(meter.Turns())));
    QVERIFY2(meter.LongestGapMs() < 500, qPrintable(QString::number(meter.LongestGapMs())));
    QVERIFY(!commandOffered);
    QVERIFY(!refreshedMeanwhile);
    QVERIFY(shownAfterClose);
    QVERIFY(!window.frame.isVisible());
    QVERIFY(window.frame.view()->IsStatusTimerActive());  // skipped, and due again
    QVERIFY(window.frame.action(Command::Stop)->isEnabled());
  }

  // Double click runs Info: the dialog, then the change on Change.
  void doubleClickChangesTheInformation() {
    Window window;
    window.doc->SetPortProbe([](int) { return false; });
    window.controller->InitialUpdate(false);
    window.doc->Installer().AddInstance(window.temp.filePath("site").toStdString(), 8100, "old", true);
    window.frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window.frame));
    QTreeView* list = window.frame.view()->list();
    const QRect row = list->visualRect(list->model()->index(0, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
    window.op.QueueAnswer(Answer::Yes);  // really change
    window.op.QueueAnswer(Answer::No);   // start server
    QTimer::singleShot(100, [] {
      auto* dialog = qobject_cast<zelko::CServiceInfoDialog*>(QApplication::activeModalWidget());
      QVERIFY(dialog != nullptr);
      QCOMPARE(dialog->portField()->text(), QString("8100"));
      dialog->portField()->setText("8101");
      dialog->descriptionField()->setText("new");
      dialog->changeButton()->click();
    });
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, row.center());
    QCOMPARE(window.op.Shown(),
             (Texts{"Really change service information?\n(It will be stop the server.)", "Start Server?"}));
    QCOMPARE(window.frame.view()->Row(0).port, QString("8101"));
    QCOMPARE(window.frame.view()->Row(0).description, QString("new"));
  }
};

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ControllerTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "controller_test.moc"
