// The dialogs: port field taking with its two messages, Enter running
// Install, Browse... and its path, the install progress dialog's delay and
// ending, the folder browser's result, and the message boxes' title.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <functional>

#include "manager/gui/browse_folder_dlg.h"
#include "manager/gui/message_box_operator.h"
#include "manager/gui/new_service_dlg.h"
#include "manager/gui/progress_dlg.h"
#include "manager/gui/service_info_dialog.h"

using zelko::CNewServiceDlg;
using zelko::CProgressDlg;
using zelko::CServiceInfoDialog;
using zelko::InstallOutcome;
using zelko::ScriptedOperator;

namespace {

// Expected when the port text is not an integer at all: the empty, letters, digits-then-letter and
// decimal-point rows below.
const std::string kInteger = "Please enter an integer.";
// Expected when the text reads as an integer outside 80 to 65000, including the negative and the
// 23-digit rows.
const std::string kRange = "Please enter an integer between 80 and 65000.";

// Key clicks and the hasFocus checks need an active window, so each test that types waits for
// activation first. A QVERIFY failure here is recorded but returns only from this helper, so the
// calling test goes on.
void ShowActive(QWidget& widget) {
  widget.show();
  widget.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&widget));
}

}  // namespace

// Each slot ending in _data is run by QTest before the slot of the same name, and its rows are
// read there with QFETCH.
class DialogTest : public QObject {
  Q_OBJECT

 private:
  // Port texts and what taking them gives: the port, or the message shown.
  static void portCases() {
    // The port column is read only when message is empty; rows that expect a message carry 0
    // there.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("message");
    QTest::newRow("lowest") << "80" << 80 << "";
    QTest::newRow("highest") << "65000" << 65000 << "";
    // Surrounding blanks and a plus sign are accepted, so " +81 " is taken as 81.
    QTest::newRow("blanks and sign") << " +81 " << 81 << "";
    QTest::newRow("below") << "79" << 0 << QString::fromStdString(kRange);
    QTest::newRow("above") << "65001" << 0 << QString::fromStdString(kRange);
    // A minus sign still counts as an integer and gets the range message, not the integer one.
    QTest::newRow("negative") << "-80" << 0 << QString::fromStdString(kRange);
    // Far beyond any int, yet reported as out of range rather than as not an integer.
    QTest::newRow("too many digits") << "99999999999999999999999" << 0 << QString::fromStdString(kRange);
    QTest::newRow("empty") << "" << 0 << QString::fromStdString(kInteger);
    QTest::newRow("letters") << "port" << 0 << QString::fromStdString(kInteger);
    // A leading number is not enough: "8o" must be refused as a whole.
    QTest::newRow("digits then letter") << "8o" << 0 << QString::fromStdString(kInteger);
    QTest::newRow("decimal point") << "80.5" << 0 << QString::fromStdString(kInteger);
  }

 private slots:
  // Both dialogs are fed the same rows, so they must apply one port rule.
  void infoDialogTakesThePort_data() { portCases(); }
  void infoDialogTakesThePort() {
    QFETCH(QString, text);
    QFETCH(int, port);
    QFETCH(QString, message);
    ScriptedOperator op;
    CServiceInfoDialog dialog(op);
    QCOMPARE(dialog.windowTitle(), QString("Service Information"));
    // The members are set before the dialog is shown, so the fields start from them.
    dialog.setFolder("/srv/zelko80");
    dialog.setPort(80);
    dialog.setDescription("old");
    ShowActive(dialog);
    dialog.descriptionField()->setText("new");
    dialog.portField()->setText(text);
    // Focus is moved away first, so the hasFocus check on a refused text proves the dialog put
    // focus back on the port field.
    dialog.descriptionField()->setFocus();
    QTest::mouseClick(dialog.changeButton(), Qt::LeftButton);
    if (message.isEmpty()) {
      QVERIFY(op.Shown().empty());
      // Accepted only when no message was shown; port(), description() and folder() then give the
      // taken values.
      QCOMPARE(dialog.result(), int(QDialog::Accepted));
      QCOMPARE(dialog.port(), port);
      QCOMPARE(dialog.description(), QString("new"));
      QCOMPARE(dialog.folder(), QString("/srv/zelko80"));
    } else {
      // Exactly one message is shown for a refused text, and the dialog stays open.
      QCOMPARE(op.Shown(), std::vector<std::string>{message.toStdString()});
      QVERIFY(dialog.isVisible());
      QVERIFY(dialog.portField()->hasFocus());
      // The whole refused text is selected, so typing replaces it.
      QCOMPARE(dialog.portField()->selectedText(), text);
    }
  }

  void infoDialogTexts() {
    ScriptedOperator op;
    CServiceInfoDialog dialog(op);
    QStringList texts;
    // Texts from all labels and buttons are gathered. contains checks only presence, not position
    // or count.
    for (QLabel* label : dialog.findChildren<QLabel*>()) texts << label->text();
    for (QPushButton* button : dialog.findChildren<QPushButton*>()) texts << button->text();
    for (const char* text : {"Path :", "Port :", "Description :", "Change", "Cancel"}) QVERIFY(texts.contains(text));
  }

  void newServiceDialogTakesThePort_data() { portCases(); }
  void newServiceDialogTakesThePort() {
    QFETCH(QString, text);
    QFETCH(int, port);
    QFETCH(QString, message);
    ScriptedOperator op;
    CNewServiceDlg dialog(op);
    int installs = 0;
    dialog.setInstallHandler([&](const QString&, int, const QString&) {
      ++installs;
      // StayOpen keeps the dialog alive, so the port and description can be read after the click.
      return InstallOutcome::StayOpen;
    });
    ShowActive(dialog);
    dialog.pathField()->setText("/srv/x");
    dialog.portField()->setText(text);
    dialog.descriptionField()->setText("typed");
    dialog.descriptionField()->setFocus();
    QTest::mouseClick(dialog.installButton(), Qt::LeftButton);
    if (message.isEmpty()) {
      QVERIFY(op.Shown().empty());
      QCOMPARE(installs, 1);
      QCOMPARE(dialog.port(), port);
      QCOMPARE(dialog.description(), QString("typed"));
    } else {
      QCOMPARE(op.Shown(), std::vector<std::string>{message.toStdString()});
      QCOMPARE(installs, 0);
      QVERIFY(dialog.portField()->hasFocus());
      QVERIFY(dialog.description().isEmpty());  // fields after the port are not taken
      // The path comes before the port, so it is taken even though taking stopped at the port.
      QCOMPARE(dialog.path(), QString("/srv/x"));
    }
  }

  void newServiceDialogTexts() {
    ScriptedOperator op;
    CNewServiceDlg dialog(op);
    QCOMPARE(dialog.windowTitle(), QString("New Zelko Service"));
    QStringList texts;
    for (QLabel* label : dialog.findChildren<QLabel*>()) texts << label->text();
    for (QPushButton* button : dialog.findChildren<QPushButton*>()) texts << button->text();
    for (QGroupBox* box : dialog.findChildren<QGroupBox*>()) texts << box->title();
    for (const char* text : {"Install Information", "Path :", "Port :", "80(min) - 65000(max)", "Browse...", "Ping",
                             "Description", "Install", "Cancel"}) {
      QVERIFY2(texts.contains(text), text);
    }
    // Install being the default button is what lets Return in any field run it, as the next test
    // checks.
    QVERIFY(dialog.installButton()->isDefault());
    // The port field starts at "80", the lowest port allowed.
    QCOMPARE(dialog.portField()->text(), QString("80"));
  }

  void enterInAnyFieldRunsInstall_data() {
    // The index into the fields array at the focus step: 0 path, 1 port, 2 description.
    QTest::addColumn<int>("field");
    QTest::newRow("path") << 0;
    QTest::newRow("port") << 1;
    QTest::newRow("description") << 2;
  }
  void enterInAnyFieldRunsInstall() {
    QFETCH(int, field);
    ScriptedOperator op;
    CNewServiceDlg dialog(op);
    QString gotPath;
    int gotPort = 0;
    QString gotDescription;
    dialog.setInstallHandler([&](const QString& path, int port, const QString& description) {
      gotPath = path;
      gotPort = port;
      gotDescription = description;
      return InstallOutcome::Installed;
    });
    ShowActive(dialog);
    dialog.pathField()->setText("/srv/zelko8080");
    dialog.portField()->setText("8080");
    dialog.descriptionField()->setText("Test site");
    QLineEdit* fields[] = {dialog.pathField(), dialog.portField(), dialog.descriptionField()};
    fields[field]->setFocus();
    // Return in the focused line edit reaches the dialog's default Install button.
    QTest::keyClick(fields[field], Qt::Key_Return);
    QCOMPARE(gotPath, QString("/srv/zelko8080"));
    QCOMPARE(gotPort, 8080);
    QCOMPARE(gotDescription, QString("Test site"));
    // The Installed outcome accepts the dialog and hides it.
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(!dialog.isVisible());
  }

  void installOutcomeEndsOrKeepsTheDialog_data() {
    // The outcome is carried as an int and cast back with InstallOutcome(outcome) in the handler.
    QTest::addColumn<int>("outcome");
    QTest::addColumn<bool>("open");
    QTest::addColumn<int>("result");
    // The result column is compared only when the dialog has closed, so this row's 0 is never
    // read.
    QTest::newRow("refused") << int(InstallOutcome::StayOpen) << true << 0;
    QTest::newRow("installed") << int(InstallOutcome::Installed) << false << int(QDialog::Accepted);
    // Failed also closes the dialog, but with Rejected.
    QTest::newRow("failed") << int(InstallOutcome::Failed) << false << int(QDialog::Rejected);
  }
  void installOutcomeEndsOrKeepsTheDialog() {
    QFETCH(int, outcome);
    QFETCH(bool, open);
    QFETCH(int, result);
    ScriptedOperator op;
    CNewServiceDlg dialog(op);
    dialog.setInstallHandler([&](const QString&, int, const QString&) { return InstallOutcome(outcome); });
    ShowActive(dialog);
    QTest::mouseClick(dialog.installButton(), Qt::LeftButton);
    QCOMPARE(dialog.isVisible(), open);
    if (!open) QCOMPARE(dialog.result(), result);
  }

  void pingGetsThePort() {
    ScriptedOperator op;
    CNewServiceDlg dialog(op);
    int pinged = 0;
    dialog.setPingHandler([&](int port) { pinged = port; });
    // The text "8081" is taken as the port and passed to the ping handler.
    dialog.portField()->setText("8081");
    QTest::mouseClick(dialog.pingButton(), Qt::LeftButton);
    QCOMPARE(pinged, 8081);
    QVERIFY(dialog.isHidden());  // Ping never ends the dialog
  }

  // Browse... shows the taken members again: a port typed since is dropped.
  void browseBuildsThePathFromTheTakenPort() {
    ScriptedOperator op;
    CNewServiceDlg dialog(op);
    // The chooser lambda captures choice by reference, so reassigning choice changes what the next
    // Browse gets.
    std::optional<QString> choice = QString("/srv/");
    dialog.setFolderChooser([&] { return choice; });
    dialog.portField()->setText("9090");
    QTest::mouseClick(dialog.browseButton(), Qt::LeftButton);
    // The typed 9090 was never taken, so the field shows the taken 80 again, and the path becomes
    // "/srv/" + "zelko" + "80".
    QCOMPARE(dialog.portField()->text(), QString("80"));
    QCOMPARE(dialog.pathField()->text(), QString("/srv/zelko80"));

    dialog.portField()->setText("81");
    // Ping takes the typed 81, so the next Browse builds "/" + "zelko81".
    QTest::mouseClick(dialog.pingButton(), Qt::LeftButton);  // takes 81
    choice = QString("/");
    QTest::mouseClick(dialog.browseButton(), Qt::LeftButton);
    QCOMPARE(dialog.pathField()->text(), QString("/zelko81"));

    dialog.pathField()->setText("typed");
    // A cancelled choice still shows the taken members again, so the typed "typed" gives way to
    // the last taken path "/zelko81".
    choice = std::nullopt;  // cancelled
    QTest::mouseClick(dialog.browseButton(), Qt::LeftButton);
    QCOMPARE(dialog.pathField()->text(), QString("/zelko81"));
  }

  void browsePathRuleIsReplaceable() {
    ScriptedOperator op;
    CNewServiceDlg dialog(op);
    dialog.setFolderChooser([] { return std::optional<QString>("/data"); });
    // The replacement rule gets the chosen folder and the taken port: "/data" and 80 give
    // "/data#80", with no "zelko" added.
    dialog.setBrowsePathRule([](const QString& folder, int port) { return folder + "#" + QString::number(port); });
    QTest::mouseClick(dialog.browseButton(), Qt::LeftButton);
    QCOMPARE(dialog.pathField()->text(), QString("/data#80"));
  }

  // The package is not touched before one second has passed; the bar is
  // full and the animation stopped when the finish function runs.
  void progressWaitsOneSecond_data() {
    // The value the extract function returns, which must reach the finish function and decide the
    // dialog's result.
    QTest::addColumn<bool>("unpacked");
    QTest::newRow("unpacked") << true;
    QTest::newRow("failed") << false;
  }
  void progressWaitsOneSecond() {
    QFETCH(bool, unpacked);
    CProgressDlg dialog;
    dialog.setPackagePath("/dist/zelko.cab");
    dialog.setTargetFolder("/srv/zelko80");
    dialog.setPort(80);
    QElapsedTimer clock;
    // Extraction runs while the event loop keeps turning (see the next test), so the time is kept
    // atomic. -1 means extraction has not run yet.
    std::atomic<qint64> extractedAt{-1};
    QString gotPackage;
    QString gotTarget;
    dialog.setExtractFunction([&](const QString& package, const QString& target) {
      extractedAt = clock.elapsed();
      gotPackage = package;
      gotTarget = target;
      return unpacked;
    });
    std::optional<bool> finished;
    bool barFullAtFinish = false;
    bool stoppedAtFinish = false;
    dialog.setFinishFunction([&](bool ok) {
      finished = ok;
      barFullAtFinish = dialog.progressBar()->value() == dialog.progressBar()->maximum();
      // The bar's fill and the animation's state are sampled at the moment finish runs, not after
      // the dialog closes.
      stoppedAtFinish = !dialog.animation()->isPlaying();
    });
    clock.start();
    dialog.open();
    QCOMPARE(dialog.statusLabel()->text(), QString("Install Progressing"));
    QVERIFY(dialog.isInstallPending());
    QVERIFY(dialog.animation()->isPlaying());
    // At 900 ms extraction must not have started yet. After closing, its recorded time must be at
    // least 1000 ms.
    QTest::qWait(900);
    QCOMPARE(extractedAt.load(), qint64(-1));
    // QTRY keeps processing events while it polls, which lets the delayed extraction and the
    // closing happen.
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 3000);
    QVERIFY(extractedAt.load() >= 1000);
    QCOMPARE(gotPackage, QString("/dist/zelko.cab"));
    QCOMPARE(gotTarget, QString("/srv/zelko80"));
    QCOMPARE(finished, std::optional<bool>(unpacked));
    QVERIFY(barFullAtFinish);
    QVERIFY(stoppedAtFinish);
    // A true return from extract gives Accepted; false gives Rejected.
    QCOMPARE(dialog.result(), int(unpacked ? QDialog::Accepted : QDialog::Rejected));
  }

  // The window keeps turning while the extraction runs, and the operator
  // cannot close it.
  void progressCannotBeClosedAndKeepsAnimating() {
    CProgressDlg dialog;
    // With neither hint set, the window offers no close button or system menu.
    QVERIFY(!dialog.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!dialog.windowFlags().testFlag(Qt::WindowSystemMenuHint));
    std::atomic<bool> release{false};
    dialog.setExtractFunction([&](const QString&, const QString&) {
      while (!release) QThread::msleep(10);
      return true;
    });
    dialog.open();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isInstallPending(), 2000);
    const int frame = dialog.animation()->frame();
    // The frame changing while extract is still blocked shows the animation keeps running during
    // extraction.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.animation()->frame() != frame, 1000);
    // Escape, close() and reject() are each tried, and the dialog must still be visible after all
    // three.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    dialog.close();
    dialog.reject();
    QVERIFY(dialog.isVisible());
    release = true;
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 2000);
    // Accepted, because extract returned true once released.
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
  }

  void progressDestroyedEarlyNeverExtracts() {
    std::atomic<bool> extracted{false};
    {
      CProgressDlg dialog;
      // Sets the flag and returns true in one expression.
      dialog.setExtractFunction([&](const QString&, const QString&) { return extracted = true; });
      dialog.open();
      // The dialog is destroyed at about 200 ms, well before its one-second delay.
      QTest::qWait(200);
    }
    // Waiting past the point where extraction would have been due proves destruction cancelled it.
    QTest::qWait(1200);
    QVERIFY(!extracted);
  }

  void animationHasSeventeenFramesAtTenASecond() {
    zelko::InstallAnimation animation;
    // 17 frames at 100 ms each take 1.7 s, so 2 s of polling every 20 ms must reach the last
    // index, 16, and never go beyond it.
    QCOMPARE(zelko::InstallAnimation::kFrameCount, 17);
    QCOMPARE(zelko::InstallAnimation::kFrameMs, 100);
    animation.Play();
    int highest = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 2000) {
      QTest::qWait(20);
      highest = std::max(highest, animation.frame());
    }
    QCOMPARE(highest, 16);
  }

  void folderBrowserShowsFoldersOnly() {
    QTemporaryDir root;
    QVERIFY(QDir(root.path()).mkpath("sub/deeper"));
    QFile file(root.filePath("file.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // With file.txt and .hidden beside sub, a root row count of 1 shows that files and hidden
    // folders are left out. "deeper" lies under sub and is not a root row.
    QVERIFY(QDir(root.path()).mkpath(".hidden"));

    zelko::CBrowseFolderDlg dialog;
    QCOMPARE(dialog.windowTitle(), QString("Browse Folder"));
    QFileSystemModel* model = dialog.model();
    const QModelIndex folder = model->index(root.path());
    // The file system model loads asynchronously, hence fetchMore and the QTRY wait that follows.
    model->fetchMore(folder);
    QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(folder), 1, 5000);
    QCOMPARE(model->fileName(model->index(0, 0, folder)), QString("sub"));

    QVERIFY(dialog.chosenFolder().isEmpty());  // nothing clicked yet
    dialog.tree()->setCurrentIndex(model->index(root.filePath("sub")));
    // Setting the current index counts as a pick, and chosenFolder gives its absolute path.
    QCOMPARE(dialog.chosenFolder(), QDir(root.filePath("sub")).absolutePath());
    dialog.accept();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.chosenFolder(), QDir(root.filePath("sub")).absolutePath());
  }

  // Shown and focused, the tree has a current item that nobody picked:
  // Select then gives no folder. A click or a key picks one.
  void folderBrowserTakesOnlyAPick() {
    zelko::CBrowseFolderDlg dialog;
    ShowActive(dialog);
    // Focus alone gives the tree a current item, but that is not a pick: Select then accepts with
    // an empty folder.
    dialog.tree()->setFocus();
    QTRY_VERIFY(dialog.tree()->hasFocus());
    QPushButton* select = nullptr;
    for (QPushButton* button : dialog.findChildren<QPushButton*>())
      if (button->text() == "Select") select = button;
    QVERIFY(select != nullptr);
    QTest::mouseClick(select, Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY2(dialog.chosenFolder().isEmpty(), qPrintable(dialog.chosenFolder()));

    zelko::CBrowseFolderDlg keys;
    ShowActive(keys);
    keys.tree()->setFocus();
    QTRY_VERIFY(keys.tree()->hasFocus());
    // A key press that moves the current item counts as a pick, and chosenFolder follows it.
    QTest::keyClick(keys.tree(), Qt::Key_Up);
    QCOMPARE(keys.chosenFolder(), keys.model()->filePath(keys.tree()->currentIndex()));
    QVERIFY(!keys.chosenFolder().isEmpty());

    zelko::CBrowseFolderDlg click;
    ShowActive(click);
    const QModelIndex current = click.tree()->currentIndex();
    // Clicking the current item picks it, even though the current index does not change.
    QTest::mouseClick(click.tree()->viewport(), Qt::LeftButton, {}, click.tree()->visualRect(current).center());
    QCOMPARE(click.chosenFolder(), QDir(click.model()->filePath(current)).absolutePath());
  }

  // Browse... whose browser gives no folder leaves the path as it was.
  void browseWithoutAFolderKeepsThePath() {
    ScriptedOperator op;
    CNewServiceDlg dialog(op);
    // An empty optional stands for a browser that returned no folder.
    dialog.setFolderChooser([] { return std::optional<QString>(); });
    const QString before = dialog.pathField()->text();
    QTest::mouseClick(dialog.browseButton(), Qt::LeftButton);
    QCOMPARE(dialog.pathField()->text(), before);
  }

  void folderBrowserCancelLeavesNothing() {
    zelko::CBrowseFolderDlg dialog;
    // The picked temporary folder is dropped on reject, so a cancelled browser reports nothing.
    dialog.tree()->setCurrentIndex(dialog.model()->index(QDir::tempPath()));
    QVERIFY(!dialog.chosenFolder().isEmpty());
    dialog.reject();
    QVERIFY(dialog.chosenFolder().isEmpty());
  }

  // The message boxes: title, text and the answer of each button.
  void messageBoxesAreTitledQzManager_data() {
    QTest::addColumn<int>("buttons");
    QTest::addColumn<int>("press");
    QTest::addColumn<int>("answer");
    QTest::newRow("yes") << int(zelko::Buttons::YesNo) << int(QMessageBox::Yes) << int(zelko::Answer::Yes);
    QTest::newRow("no") << int(zelko::Buttons::YesNo) << int(QMessageBox::No) << int(zelko::Answer::No);
    // -1 means pressing Escape instead of a button: YesNo then answers No, and YesNoCancel answers
    // Cancel.
    QTest::newRow("escape no") << int(zelko::Buttons::YesNo) << -1 << int(zelko::Answer::No);
    QTest::newRow("cancel") << int(zelko::Buttons::YesNoCancel) << int(QMessageBox::Cancel)
                            << int(zelko::Answer::Cancel);
    QTest::newRow("escape cancel") << int(zelko::Buttons::YesNoCancel) << -1 << int(zelko::Answer::Cancel);
  }
  void messageBoxesAreTitledQzManager() {
    QFETCH(int, buttons);
    QFETCH(int, press);
    QFETCH(int, answer);
    zelko::MessageBoxOperator op;
    QString title;
    QString text;
    // Ask blocks in the box's modal loop. This timer fires inside that loop, records the title and
    // text, and answers the box.
    QTimer::singleShot(100, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      QVERIFY(box != nullptr);
      title = box->windowTitle();
      text = box->text();
      if (press < 0) {
        QTest::keyClick(box, Qt::Key_Escape);
      } else {
        // The int from the data row is cast back to the button it names.
        box->button(QMessageBox::StandardButton(press))->click();
      }
    });
    const zelko::Answer got = op.Ask("Start Server?", zelko::Buttons(buttons));
    QCOMPARE(title, QString("QzManager"));
    QCOMPARE(text, QString("Start Server?"));
    QCOMPARE(int(got), answer);
  }

  void informIsTitledQzManager() {
    zelko::MessageBoxOperator op;
    QString title;
    QTimer::singleShot(100, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      QVERIFY(box != nullptr);
      title = box->windowTitle();
      box->button(QMessageBox::Ok)->click();
    });
    // Inform blocks until the timer clicks OK.
    op.Inform("Remove Complete!!!");
    QCOMPARE(title, QString("QzManager"));
  }
};

// QTEST_MAIN supplies main, creating the application object that the widgets need before any slot
// runs.
QTEST_MAIN(DialogTest)
#include "dialogs_test.moc"
