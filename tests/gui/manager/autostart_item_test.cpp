// "Start with the computer" in the window: enabled as Start is, checked as
// the selected row's unit is, and turning it on or off through the core with
// the lingering notice, or the missing user instance, in a message box. The
// units go into a configuration folder of the test's own; systemd itself is
// the core tests' stand-in (it does not run in the test's container).
#include <QSignalSpy>
#include <QTest>
#include <filesystem>

#include "tests/gui/manager/window_support.h"
#include "tests/unit/manager/fake_systemd.h"

using zelko::Autostart;
using zelko::Command;
using zelko::test::Window;
using Texts = std::vector<std::string>;

class AutostartItemTest : public QObject {
  Q_OBJECT

 private slots:
  void itemFollowsTheSelectedRow() {
    QTemporaryDir config;
    zelko::test::ScopedEnv configHome("XDG_CONFIG_HOME", config.path().toStdString());
    const std::filesystem::path units = std::filesystem::path(config.path().toStdString()) / "systemd" / "user";
    zelko::test::FakeSystemd systemd(units);  // outlives the window that uses it
    Window window;
    window.doc->Units().SetTools(systemd);
    window.doc->SetPortProbe([](int port) { return port == 8080; });
    window.controller->InitialUpdate(false);
    window.doc->Installer().AddInstance(window.temp.filePath("a").toStdString(), 8080, "runs", true);
    window.doc->Installer().AddInstance(window.temp.filePath("b").toStdString(), 8081, "rests", true);
    QAction* item = window.frame.autostartAction();
    zelko::CQzManagerView* view = window.frame.view();

    view->list()->clearSelection();
    QVERIFY(!item->isEnabled());
    view->SelectRow(0);  // running: Start is not offered, nor is this
    QVERIFY(!item->isEnabled());
    view->SelectRow(1);
    QVERIFY(item->isEnabled());
    QVERIFY(!item->isChecked());

    const std::string user = Autostart::UserName();
    item->trigger();  // on
    QVERIFY(item->isChecked());
    QVERIFY(std::filesystem::exists(units / "zelko@8081.service.d" / "zelko.conf"));
    QCOMPARE(window.op.Shown(), Texts{zelko::LingerOffNotice(user)});
    view->SelectRow(0);
    QVERIFY(!item->isChecked());
    view->SelectRow(1);
    QVERIFY(item->isChecked());

    window.op.Clear();
    item->trigger();  // off
    QVERIFY(!item->isChecked());
    QVERIFY(!std::filesystem::exists(units / "zelko@8081.service.d"));
    QVERIFY(window.op.Shown().empty());

    systemd.mayLinger = true;
    item->trigger();
    QCOMPARE(window.op.Shown(), Texts{zelko::LingerOnNotice(user)});
    window.op.Clear();
    item->trigger();
    QVERIFY(window.op.Shown().empty());
  }

  void withoutAUserInstanceTheItemSaysSoAndStaysOff() {
    QTemporaryDir config;
    zelko::test::ScopedEnv configHome("XDG_CONFIG_HOME", config.path().toStdString());
    zelko::test::FakeSystemd systemd(std::filesystem::path(config.path().toStdString()) / "systemd" / "user");
    systemd.userInstance = false;
    Window window;
    window.doc->Units().SetTools(systemd);
    window.doc->SetPortProbe([](int) { return false; });
    window.controller->InitialUpdate(false);
    window.doc->Installer().AddInstance(window.temp.filePath("a").toStdString(), 8080, "", true);
    window.frame.view()->SelectRow(0);
    QSignalSpy finished(window.controller.get(), &zelko::CManagerController::operationFinished);
    window.frame.autostartAction()->trigger();
    QCOMPARE(finished.count(), 1);
    QVERIFY(!window.frame.autostartAction()->isChecked());
    QCOMPARE(window.op.Shown().size(), size_t{1});
    QVERIFY(window.op.Shown()[0].rfind("There is no systemd user instance for ", 0) == 0);
    QVERIFY(!QDir(config.filePath("systemd")).exists());
  }
};

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  AutostartItemTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "autostart_item_test.moc"
