// The mail queue dialog and the logs window on the offscreen platform, over
// real spool files: the queue listed with its columns, the selected
// message's log, Retry now and Remove (asked first, refused while an
// attempt runs), and the logs window following the mail log across a
// rotation and showing a start report as it stands. Both read on a worker:
// the window is filled only after it has been shown.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "common/instance_layout.h"
#include "mailserver/queue/mail_log.h"
#include "mailserver/queue/try_file.h"
#include "mailserver/text/stamps.h"
#include "manager/gui/logs_window.h"
#include "manager/gui/mail_queue_dialog.h"

using zelko::Answer;
using zelko::CLogsWindow;
using zelko::CMailQueueDialog;
using zelko::ScriptedOperator;
namespace mail = zelko::mail;
namespace fs = std::filesystem;

namespace {

// Truncates the file unless append is set. Binary mode keeps the "\r\n" pairs byte for byte, and
// the stream closes when the function returns, so the bytes are on disk before the caller goes on.
void Write(const std::string& path, const std::string& bytes, bool append = false) {
  std::ofstream out(path, append ? std::ios::app | std::ios::binary : std::ios::binary);
  out << bytes;
}

// A message waiting in s_spool, as routing and a failed attempt leave it.
mail::TryRecord Queue(const mail::SpoolFolders& folders, const std::string& id, int tries, const std::string& time,
                      const std::string& rcpt) {
  // The record's file is the message body's path in folders.send. The try file written below is
  // the one the test later reads and moves as send + "/" + id + ".try".
  mail::TryRecord record{tries, time, "alice@sender.test", rcpt, "", folders.send + "/" + id};
  // std::ofstream does not create folders, so the send folder must exist before the body is
  // written. The call does nothing when the folder is already there.
  fs::create_directories(folders.send);
  // The body is 24 bytes (14 + 2 + 2 + 4 + 2), the same as the size=24 in the mail log below, so
  // the Size column reads 24 whichever of the two it uses.
  Write(record.file, "Subject: hello\r\n\r\nbody\r\n");
  mail::WriteTryFile(record);
  return record;
}

// Rows are counted in table order. The item at that cell must exist, because its text is read
// directly.
QString Cell(CMailQueueDialog& dialog, int row, int column) { return dialog.table()->item(row, column)->text(); }

}  // namespace

class MailWindowsTest : public QObject {
  Q_OBJECT

 private slots:
  // Two messages are queued: 100 is waiting after two tries, and 200 is made to look mid-attempt.
  // The test then walks through selection, the log view, Retry now and both answers to Remove.
  void queueListsSelectsRetriesAndRemoves() {
    QTemporaryDir dir;
    const mail::SpoolFolders folders = mail::SpoolFoldersOf(dir.path().toStdString());
    Queue(folders, "100", 2, "209901015123559", "carol@remote.test");
    mail::TryRecord running = Queue(folders, "200", 0, "200001011000000", "dave@remote.test");
    fs::create_directories(folders.retryBackup);
    // Moving a try file into retryBackup is how the test marks an attempt as running. The dialog
    // is expected to show "running" for 200 and to offer neither Retry nor Remove on its row.
    fs::rename(mail::TryFilePath(running.file), folders.retryBackup + "/200.try");
    // Only the queued line links the receiving id R to queue id 100. The log view for 100 is
    // expected to hold R's received line as well, so it follows that link back.
    Write(folders.mailLog,
          "2026-12-14 05:00:00 +0000 received id=R client=127.0.0.1 helo=c from=<alice@sender.test> "
          "to=<carol@remote.test> size=24\n"
          "2026-12-14 05:00:00 +0000 queued id=R to=<carol@remote.test> queue_id=100\n"
          "2026-12-14 05:00:05 +0000 deferred id=100 to=<carol@remote.test> reply=\"451 4.3.0 Try again later\"\n");

    // The operator answers questions from the answers queued on it, and records what it was asked
    // and what it showed.
    ScriptedOperator op;
    CMailQueueDialog dialog(op, folders);
    // The spy is made before show() so that the loaded signal from the worker cannot be missed.
    QSignalSpy loaded(&dialog, &CMailQueueDialog::loaded);
    QCOMPARE(dialog.table()->rowCount(), 0);  // read on the worker, shown afterwards
    dialog.show();
    QVERIFY(loaded.wait(5000));
    QCOMPARE(dialog.table()->rowCount(), 2);
    QCOMPARE(Cell(dialog, 0, CMailQueueDialog::kId), QString("100"));
    QCOMPARE(Cell(dialog, 0, CMailQueueDialog::kSize), QString("24"));
    QCOMPARE(Cell(dialog, 0, CMailQueueDialog::kTries), QString("2"));
    QCOMPARE(Cell(dialog, 0, CMailQueueDialog::kNextTry), QString("2099-01-01 12:35:59"));
    QCOMPARE(Cell(dialog, 0, CMailQueueDialog::kSender), QString("alice@sender.test"));
    QCOMPARE(Cell(dialog, 0, CMailQueueDialog::kRecipient), QString("carol@remote.test"));
    QVERIFY(Cell(dialog, 0, CMailQueueDialog::kLastLog).contains("451 4.3.0 Try again later"));
    QCOMPARE(Cell(dialog, 1, CMailQueueDialog::kNextTry), QString("running"));
    // No row is selected yet, so Retry is off even though message 100 could be retried.
    QVERIFY(!dialog.retryButton()->isEnabled());

    // The running attempt's row offers nothing.
    dialog.table()->selectRow(1);
    QVERIFY(!dialog.retryButton()->isEnabled());
    QVERIFY(!dialog.removeButton()->isEnabled());

    dialog.table()->selectRow(0);
    // The log for the selected message is read after the selection changes, so the check polls.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.logView()->toPlainText().contains("deferred id=100"), 5000);
    QVERIFY(dialog.logView()->toPlainText().contains("received id=R"));
    QVERIFY(dialog.retryButton()->isEnabled());

    QTest::mouseClick(dialog.retryButton(), Qt::LeftButton);
    // Retry now changes only the next-try time: the try file still counts 2 attempts.
    QTRY_COMPARE_WITH_TIMEOUT(Cell(dialog, 0, CMailQueueDialog::kNextTry), QString("now"), 5000);
    QCOMPARE(mail::ReadTryFile(folders.send + "/100.try")->tryCount, 2);

    // With No as the answer the question is asked once and both files stay.
    op.QueueAnswer(Answer::No);
    QTest::mouseClick(dialog.removeButton(), Qt::LeftButton);
    QCOMPARE(op.Asked().size(), 1u);
    QVERIFY(fs::exists(folders.send + "/100"));
    op.QueueAnswer(Answer::Yes);
    QTest::mouseClick(dialog.removeButton(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(dialog.table()->rowCount(), 1, 5000);
    QVERIFY(!fs::exists(folders.send + "/100"));
    QVERIFY(!fs::exists(folders.send + "/100.try"));
    QCOMPARE(dialog.statusLabel()->text(), QString("100 removed"));
    QVERIFY(dialog.logView()->toPlainText().isEmpty());
  }

  // The row is selected while the message still waits, so the buttons are enabled. The move that
  // follows must then be caught when the click happens, not when the row was selected.
  void removalRefusedWhileAnAttemptRunsIsTold() {
    QTemporaryDir dir;
    const mail::SpoolFolders folders = mail::SpoolFoldersOf(dir.path().toStdString());
    Queue(folders, "300", 1, "209901011000000", "erin@remote.test");
    ScriptedOperator op;
    CMailQueueDialog dialog(op, folders);
    QSignalSpy loaded(&dialog, &CMailQueueDialog::loaded);
    dialog.show();
    QVERIFY(loaded.wait(5000));
    dialog.table()->selectRow(0);
    // The scanner takes it just before the click.
    fs::create_directories(folders.retryBackup);
    fs::rename(folders.send + "/300.try", folders.retryBackup + "/300.try");
    op.QueueAnswer(Answer::Yes);
    QTest::mouseClick(dialog.removeButton(), Qt::LeftButton);
    // Shown holds the question first and the refusal second. The refusal comes back from the
    // worker, so the count is polled.
    QTRY_COMPARE_WITH_TIMEOUT(op.Shown().size(), 2u, 5000);  // the question, then the answer
    QVERIFY(QString::fromStdString(op.Shown()[1]).contains("running now"));
    QVERIFY(fs::exists(folders.send + "/300"));
  }

  // The mail log and the working folder share the temporary folder, so the error log named by
  // ErrorLogOf(working) is a sibling of the mail log.
  void logsFollowTheMailLogAndShowAStartReport() {
    QTemporaryDir dir;
    const std::string log = (fs::path(dir.path().toStdString()) / mail::kMailLogName).string();
    const std::string working = dir.path().toStdString();
    Write(log, "first line\n");
    CLogsWindow window(zelko::LogSourcesOf(log, working));
    QSignalSpy polled(&window, &CLogsWindow::polled);
    // Nothing is read until the window is shown.
    QVERIFY(window.text()->toPlainText().isEmpty());
    window.show();
    // The followed mail log shows its lines joined without the final newline. The start report
    // further down is compared with one.
    QTRY_COMPARE_WITH_TIMEOUT(window.text()->toPlainText(), QString("first line"), 5000);
    Write(log, "second line\n", true);
    QTRY_COMPARE_WITH_TIMEOUT(window.text()->toPlainText(), QString("first line\nsecond line"), 5000);
    // After the rename a new file takes the old name. The window is expected to keep the lines it
    // has and add the new file's line, so it follows the name, not the renamed file.
    fs::rename(log, mail::RotatedMailLogPath(log, 1));
    Write(log, "after the rotation\n");
    QTRY_COMPARE_WITH_TIMEOUT(window.text()->toPlainText(), QString("first line\nsecond line\nafter the rotation"),
                              5000);

    window.chooser()->setCurrentIndex(2);  // error.log
    QCOMPARE(window.pathLabel()->text(), QString::fromStdString(zelko::ErrorLogOf(working)));
    // The error log does not exist yet, so the window shows this placeholder instead of an empty
    // text.
    QTRY_COMPARE_WITH_TIMEOUT(window.text()->toPlainText(), QString("(no such file now)"), 5000);
    // The file is written without a newline; the expected text below ends with "\n".
    Write(zelko::ErrorLogOf(working), "Port 8080 is in use");
    QTRY_COMPARE_WITH_TIMEOUT(window.text()->toPlainText(), QString("Port 8080 is in use\n"), 5000);
  }
};

// QTEST_MAIN builds the application object and runs every private slot as a test.
QTEST_MAIN(MailWindowsTest)
#include "mail_windows_test.moc"
