// The main frame and the list view: menu, toolbar and status bar as the
// operator sees them, size and caption, Always on Top, Hidden without a
// tray, the command seams and the status timer.
#include "manager/gui/main_frame.h"

#include <QContextMenuEvent>
#include <QMenuBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QToolButton>

#include "manager/core/aux_server.h"
#include "manager/gui/about_dialog.h"
#include "manager/gui/manager_list_model.h"

using zelko::CMainFrame;
using zelko::Command;
using zelko::RowIcon;

// Lets QVariant carry a Command, so signal arguments captured by QSignalSpy can be read back with
// value<Command>().
Q_DECLARE_METATYPE(zelko::Command)

namespace {

// Action texts of a menu or toolbar; a separator is "".
QStringList Texts(const QList<QAction*>& actions) {
  // A separator yields an empty string, so comparisons check where the separators sit as well as
  // the order of the texts.
  QStringList texts;
  for (QAction* action : actions) texts << (action->isSeparator() ? QString() : action->text());
  return texts;
}

// A list of the test's own, shown in a view through the window's model.
class SampleList {
 public:
  // The list reports its changes to the model, and the view shows that model. The observer is set
  // before the view gets the model, so the view never sees a model the list is not yet feeding.
  explicit SampleList(zelko::CQzManagerView& view) : m_view(view) {
    list.SetObserver(&m_model);
    m_view.SetModel(&m_model);
  }
  // The view lets go of the model and the list drops its observer here. Only after this body runs
  // are the members destroyed: m_model first, then list. So nothing still points at the model when
  // it goes.
  ~SampleList() {
    m_view.SetModel(nullptr);
    list.SetObserver(nullptr);
  }
  // A copy would share the view and leave the list's observer pointing at the other object's
  // model, so copying is disabled.
  SampleList(const SampleList&) = delete;
  SampleList& operator=(const SampleList&) = delete;

  // Declared before m_model because members are initialized in declaration order, and
  // m_model{list} needs the list already built.
  zelko::ManagerList list;

 private:
  zelko::CQzManagerView& m_view;
  zelko::ManagerListModel m_model{list};
};

// The entry is stopped and has no description unless the caller gives them.
zelko::CServerEntry Instance(const QString& folder, int port, zelko::RunState state = zelko::RunState::Stop,
                             const QString& description = "") {
  return zelko::CServerEntry(folder.toStdString(), port, description.toStdString(), state);
}

// The rectangle of the row's first cell in viewport coordinates, used as a click or context-menu
// position.
QRect RowRect(QTreeView* list, int row) { return list->visualRect(list->model()->index(row, 0)); }

// Titles are matched with their ampersands. The result is nullptr when no menu has that title, and
// the callers use it without checking.
QMenu* MenuTitled(CMainFrame& frame, const QString& title) {
  for (QAction* action : frame.menuBar()->actions()) {
    if (action->text() == title) return action->menu();
  }
  return nullptr;
}

}  // namespace

class MainFrameTest : public QObject {
  Q_OBJECT

 private slots:
  // Each list holds the exact texts in order, with "" where a separator stands.
  void menusInOrder() {
    CMainFrame frame;
    QCOMPARE(Texts(frame.menuBar()->actions()), (QStringList{"Information", "&View", "&Help"}));
    QCOMPARE(Texts(MenuTitled(frame, "Information")->actions()),
             (QStringList{"Add new port", "Remove port", "", "Info", "", "Start", "Stop", "", "E&xit"}));
    QCOMPARE(Texts(MenuTitled(frame, "&View")->actions()),
             (QStringList{"&Toolbar", "&Status Bar", "", "Refresh", "Allways on Top", "Hidden",
                          "Start with the computer", "", "&Mail queue...", "Mail &settings...", "&Logs..."}));
    QCOMPARE(Texts(MenuTitled(frame, "&Help")->actions()), (QStringList{"&About Zelko Manager..."}));
  }

  // The command actions share their 16x16 icons with the toolbar. Each has a short status-bar
  // prompt and a longer tooltip, while the view toggles carry no status tip.
  void toolbarOrderIconsAndTips() {
    CMainFrame frame;
    const QList<QAction*> actions = frame.toolBar()->actions();
    QCOMPARE(Texts(actions), (QStringList{"Add new port", "Remove port", "", "Start", "Stop", "", "Info", "",
                                          "&About Zelko Manager..."}));
    QCOMPARE(frame.toolBar()->iconSize(), QSize(16, 16));
    QVERIFY(!frame.toolBar()->isMovable());
    struct Case {
      QAction* action;
      QString prompt;
      QString tip;
    };
    const Case cases[] = {
        {frame.action(Command::AddNewPort), "Add", "Add New Port"},
        {frame.action(Command::RemovePort), "Remove", "Remove Port"},
        {frame.action(Command::Start), "Start", "Service Start"},
        {frame.action(Command::Stop), "Stop", "Service Stop"},
        {frame.action(Command::Info), "Info", "Service Information"},
    };
    for (const Case& c : cases) {
      QVERIFY(!c.action->icon().isNull());
      // The first size the icon offers must be 16x16, not only some size it could scale to.
      QCOMPARE(c.action->icon().availableSizes().value(0), QSize(16, 16));
      QCOMPARE(c.action->statusTip(), c.prompt);
      QCOMPARE(c.action->toolTip(), c.tip);
    }
    QCOMPARE(frame.aboutAction()->statusTip(), QString("About ZelkoManager"));
    for (QAction* silent : {frame.action(Command::Refresh), frame.alwaysOnTopAction(), frame.action(Command::Hidden)}) {
      QVERIFY(silent->statusTip().isEmpty());
    }
  }

  void statusBarPanes() {
    CMainFrame frame;
    QStringList texts;
    // Every label in the status bar is collected, so "Ready" may sit in any pane. The CAP, NUM and
    // SCRL panes are found by object name, not by text.
    for (QLabel* label : frame.statusBar()->findChildren<QLabel*>()) texts << label->text();
    QVERIFY(texts.contains("Ready"));
    for (const char* pane : {"CAP", "NUM", "SCRL"}) QVERIFY(frame.statusBar()->findChild<QLabel*>(pane) != nullptr);
  }

  void captionAndSize() {
    CMainFrame frame;
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    QCOMPARE(frame.windowTitle(), QString("Zelko Manager - ZelkoManager"));
    // The whole rectangle, frame included (the offscreen platform's frame is
    // two pixels wide).
    QTRY_COMPARE(frame.frameGeometry().size(), QSize(400, 200));
    // The client size is the 400x200 outer size minus whatever the frame adds in each direction.
    QCOMPARE(frame.size(), QSize(400, 200) - (frame.frameGeometry().size() - frame.geometry().size()));
    QVERIFY(!frame.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(!frame.windowIcon().isNull());
  }

  void alwaysOnTopToggles() {
    CMainFrame frame;
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    QAction* toggle = frame.alwaysOnTopAction();
    QVERIFY(toggle->isCheckable());
    QVERIFY(!toggle->isChecked());
    // Three triggers check both directions and a second switch back on. Changing window flags
    // hides a Qt widget, so the window must stay visible with the same 400x200 outer size after
    // each change.
    for (bool expected : {true, false, true}) {
      toggle->trigger();
      QCOMPARE(toggle->isChecked(), expected);
      QCOMPARE(frame.isAlwaysOnTop(), expected);
      QCOMPARE(frame.windowFlags().testFlag(Qt::WindowStaysOnTopHint), expected);
      QVERIFY(frame.isVisible());
      QCOMPARE(frame.frameGeometry().size(), QSize(400, 200));
    }
  }

  // There is no tray on the offscreen platform: Hidden minimises, and the
  // window stays reachable.
  void hiddenWithoutTrayMinimises() {
    CMainFrame frame;
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    // The rest of the test rests on this: with no tray the window cannot simply vanish.
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    frame.action(Command::Hidden)->trigger();
    QVERIFY(frame.isVisible());
    // The window is minimised rather than hidden, yet the tray icon still has its tooltip.
    QVERIFY(frame.isMinimized());
    QCOMPARE(frame.trayIcon()->toolTip(), QString("Zelko Manager"));
  }

  void trayLeftButtonRestoresOtherClicksDoNothing() {
    CMainFrame frame;
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    frame.hide();
    // Context, middle and double clicks must all leave the hidden window alone. Only Trigger, the
    // plain left click, restores it, and the tray icon is then hidden.
    for (auto reason : {QSystemTrayIcon::Context, QSystemTrayIcon::MiddleClick, QSystemTrayIcon::DoubleClick}) {
      emit frame.trayIcon()->activated(reason);
      QVERIFY(!frame.isVisible());
    }
    emit frame.trayIcon()->activated(QSystemTrayIcon::Trigger);
    QVERIFY(frame.isVisible());
    QVERIFY(!frame.trayIcon()->isVisible());
  }

  void aboutBox() {
    zelko::CAboutDialog about;
    QCOMPARE(about.windowTitle(), QString("About Zelko Manager"));
    QStringList texts;
    for (QLabel* label : about.findChildren<QLabel*>()) texts << label->text();
    QVERIFY(texts.contains("Zelko Manager ver 1.0"));
  }

  // takeFirst removes each emission as it is checked, so every trigger must emit exactly one
  // commandRequested, synchronously, carrying its own command.
  void commandsGoToTheViewSignal() {
    CMainFrame frame;
    QSignalSpy spy(frame.view(), &zelko::CQzManagerView::commandRequested);
    for (Command command :
         {Command::AddNewPort, Command::RemovePort, Command::Start, Command::Stop, Command::Info, Command::Refresh}) {
      frame.action(command)->trigger();
      QCOMPARE(spy.takeFirst().at(0).value<Command>(), command);
    }
  }

  void enableRuleDecidesEveryCommandButHidden() {
    CMainFrame frame;
    // The rule enables only Info. Every other command follows it, but Hidden stays enabled
    // whatever the rule says.
    frame.view()->SetEnableRule([](Command command) { return command == Command::Info; });
    QVERIFY(frame.action(Command::Info)->isEnabled());
    for (Command command :
         {Command::AddNewPort, Command::RemovePort, Command::Start, Command::Stop, Command::Refresh}) {
      QVERIFY(!frame.action(command)->isEnabled());
    }
    QVERIFY(frame.action(Command::Hidden)->isEnabled());
  }

  // The rule is asked again whenever the selection changes.
  void selectionChangeUpdatesCommands() {
    CMainFrame frame;
    auto* view = frame.view();
    SampleList sample(*view);
    sample.list.Append(zelko::CServerEntry::Server(zelko::kMailServer, zelko::RunState::Running));
    sample.list.Append(Instance("/srv/zelko80", 80));
    // Row 0 is the running mail server and row 1 a stopped instance, so Start is off with no
    // selection, on for row 1 and off again for row 0.
    view->SetEnableRule([view](Command command) {
      const auto row = view->SelectedRow();
      if (command == Command::Start) return row.has_value() && view->Row(*row).status != "Running";
      return true;
    });
    QVERIFY(!frame.action(Command::Start)->isEnabled());
    view->SelectRow(1);
    QVERIFY(frame.action(Command::Start)->isEnabled());
    view->SelectRow(0);
    QVERIFY(!frame.action(Command::Start)->isEnabled());
  }
};

class ViewTest : public QObject {
  Q_OBJECT

 private slots:
  // The view follows its list through the model: each insertion, change
  // and removal shows as the list makes it.
  void columnsAndRows() {
    // The variable is set to empty before the chat row is added, so the port text expected below
    // does not depend on the environment the test runs in.
    qputenv("ZELKOCHAT_PORT", "");
    zelko::CQzManagerView view;
    SampleList sample(view);
    QTreeView* list = view.list();
    const QAbstractItemModel* model = list->model();
    for (int column = 0; column < 4; ++column)
      QCOMPARE(model->headerData(column, Qt::Horizontal).toString(),
               (QStringList{"server path", "port", "status", "description"})[column]);
    QCOMPARE(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    // Update and SetState each count as one change, which gives the five signals checked at the
    // end.
    QSignalSpy changes(&view, &zelko::CQzManagerView::commandStateChanged);
    sample.list.Append(zelko::CServerEntry::Server(zelko::kChatServer, zelko::RunState::Stop));
    sample.list.Append(Instance("/a", 80, zelko::RunState::Running, "x"));
    QCOMPARE(view.RowCount(), 2);
    // The chat server's port range and description come from the entry itself, not from the
    // caller.
    QCOMPARE(view.Row(0).port, QString("2062-2064"));
    QCOMPARE(view.Row(0).description, QString("Chatting Server"));
    QCOMPARE(view.Row(0).icon, RowIcon::ChatServer);
    QVERIFY(!model->index(0, 0).data(Qt::DecorationRole).value<QIcon>().isNull());
    QCOMPARE(view.Row(1).status, QString("Running"));
    sample.list.Update(1, 81, "y");
    sample.list.SetState(1, zelko::RunState::Stop);
    QCOMPARE(view.Row(1).port, QString("81"));
    QCOMPARE(view.Row(1).description, QString("y"));
    QCOMPARE(view.Row(1).status, QString("Stop"));
    // Removing row 0 moves the instance "/a" up to row 0.
    sample.list.Remove(0);
    QCOMPARE(view.RowCount(), 1);
    QCOMPARE(view.Row(0).folder, QString("/a"));
    QCOMPARE(changes.count(), 5);  // two insertions, two changes, one removal
  }

  // A removal keeps the selection on the rows that stay.
  void aRemovalKeepsTheOtherRowsSelected() {
    zelko::CQzManagerView view;
    SampleList sample(view);
    for (int i = 0; i < 3; ++i) sample.list.Append(Instance(QString("/r%1").arg(i), 80 + i));
    view.SelectRow(2);
    // The selected "/r2" moves from row 2 to row 1, and the selection moves with it.
    sample.list.Remove(0);
    QCOMPARE(view.SelectedRow(), std::optional<int>(1));
    QCOMPARE(view.Row(1).folder, QString("/r2"));
  }

  void columnWidthsFollowTheWidth() {
    zelko::CQzManagerView view;
    SampleList sample(view);       // the columns are the model's
    // At 1600 pixels the columns get half, an eighth, an eighth and a quarter: 800, 200, 200 and
    // 400.
    view.InitializeColumns(1600);  // wide enough for every fixed text
    QCOMPARE(view.list()->columnWidth(0), 800);
    QCOMPARE(view.list()->columnWidth(1), 200);
    QCOMPARE(view.list()->columnWidth(2), 200);
    QCOMPARE(view.list()->columnWidth(3), 400);
    // At 398 the port and status columns widen past their texts instead of taking an eighth each,
    // and the path column still gets at least 398 / 4 = 99 pixels.
    view.InitializeColumns(398);  // narrow: the fixed texts still fit
    const QFontMetrics metrics = view.list()->fontMetrics();
    QVERIFY(view.list()->columnWidth(1) > metrics.horizontalAdvance("2062-2064"));
    QVERIFY(view.list()->columnWidth(2) > metrics.horizontalAdvance("Running"));
    QVERIFY(view.list()->columnWidth(0) >= 398 / 4);
  }

  // The selected row is the one with the focus, and only while it is selected.
  void selectedRowIsTheFocusedSelectedOne() {
    zelko::CQzManagerView view;
    SampleList sample(view);
    for (int i = 0; i < 3; ++i) sample.list.Append(Instance(QString("/r%1").arg(i), 80 + i));
    QItemSelectionModel* selection = view.list()->selectionModel();
    // Index of a row's first column in the view's model.
    auto row = [&view](int index) { return view.list()->model()->index(index, 0); };
    QVERIFY(!view.SelectedRow());
    selection->select(row(0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    selection->select(row(2), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // The current index only moves the focus; NoUpdate leaves the selection as it is.
    selection->setCurrentIndex(row(1), QItemSelectionModel::NoUpdate);
    QVERIFY(!view.SelectedRow());  // rows selected, the focused one not
    QCOMPARE(view.SelectedRows(), (std::vector<int>{0, 2}));
    selection->setCurrentIndex(row(2), QItemSelectionModel::NoUpdate);
    QCOMPARE(view.SelectedRow(), std::optional<int>(2));
  }

  void doubleClickRunsInfoOnlyOnASelectedRow() {
    zelko::CQzManagerView view;
    view.resize(400, 200);
    SampleList sample(view);
    sample.list.Append(Instance("/a", 80));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QSignalSpy spy(&view, &zelko::CQzManagerView::commandRequested);
    QTreeView* list = view.list();
    const QRect row = RowRect(list, 0);
    // The first click selects the row, so the double click lands on a selected row and asks for
    // Info once.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, row.center());
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).value<Command>(), Command::Info);
    spy.clear();
    list->clearSelection();
    // Only one row exists, so 40 pixels below it is empty space. With the selection cleared, a
    // double click there must ask for nothing.
    const QPoint below(row.center().x(), row.bottom() + 40);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, below);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, below);
    QCOMPARE(spy.count(), 0);
  }

  // The mail row opens the mail queue instead of Info; so does View > Mail
  // queue... on the frame.
  void doubleClickOnTheMailRowAsksForTheMailQueue() {
    CMainFrame frame;
    zelko::CQzManagerView& view = *frame.view();
    SampleList sample(view);
    sample.list.Append(zelko::CServerEntry::Server(zelko::kMailServer, zelko::RunState::Running));
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    QSignalSpy commands(&view, &zelko::CQzManagerView::commandRequested);
    QSignalSpy queue(&frame, &CMainFrame::mailQueueRequested);
    QTreeView* list = view.list();
    const QRect row = RowRect(list, 0);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, row.center());
    // The mail row asks for the mail queue instead of emitting a command.
    QCOMPARE(queue.count(), 1);
    QCOMPARE(commands.count(), 0);
    frame.mailQueueAction()->trigger();
    QCOMPARE(queue.count(), 2);
    QSignalSpy logs(&frame, &CMainFrame::logsRequested);
    frame.logsAction()->trigger();
    QCOMPARE(logs.count(), 1);
  }

  // A right click on the mail row opens its menu of mail commands, on the
  // row selected; other rows open the row menu. View > Mail settings... asks
  // too.
  void mailRowMenuOffersTheMailCommands() {
    CMainFrame frame;
    zelko::CQzManagerView& view = *frame.view();
    SampleList sample(view);
    sample.list.Append(zelko::CServerEntry::Server(zelko::kMailServer, zelko::RunState::Running));
    sample.list.Append(Instance("/srv/zelko80", 80, zelko::RunState::Running, "Intranet"));
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    QTreeView* list = view.list();
    // The context-menu event is sent straight to the viewport at the row's centre, in both local
    // and global coordinates, as a right click would deliver it.
    auto rightClick = [list](int index) {
      const QPoint at = RowRect(list, index).center();
      QContextMenuEvent event(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
      QCoreApplication::sendEvent(list->viewport(), &event);
    };
    QMenu* menu = frame.mailRowMenu();
    QCOMPARE(Texts(menu->actions()),
             (QStringList{"&Mail queue...", "Mail &settings...", "", "Start with the computer"}));
    // The plain row menu offers only the start-with-the-computer toggle.
    QCOMPARE(Texts(frame.rowMenu()->actions()), (QStringList{"Start with the computer"}));
    rightClick(1);
    QVERIFY(!menu->isVisible());
    QTRY_VERIFY(frame.rowMenu()->isVisible());
    // The right click selects the row it lands on before its menu opens.
    QCOMPARE(view.SelectedRow(), std::optional<int>(1));
    frame.rowMenu()->hide();
    rightClick(0);
    QTRY_VERIFY(menu->isVisible());
    QCOMPARE(view.SelectedRow(), std::optional<int>(0));
    QSignalSpy settings(&frame, &CMainFrame::mailSettingsRequested);
    QSignalSpy queue(&frame, &CMainFrame::mailQueueRequested);
    // Index 1 is Mail settings... and index 0 is Mail queue..., matching the order checked above.
    // Together with the View action this gives two settings requests and one queue request.
    menu->actions()[1]->trigger();
    menu->actions()[0]->trigger();
    menu->hide();
    frame.mailSettingsAction()->trigger();
    QCOMPARE(settings.count(), 2);
    QCOMPARE(queue.count(), 1);
  }

  // The timer fires after 5 s and waits for the refresh to end before it
  // starts again.
  void statusTimerWaitsForTheRefresh() {
    zelko::CQzManagerView view;
    QSignalSpy due(&view, &zelko::CQzManagerView::statusRefreshDue);
    view.StartStatusTimer();
    // Nothing may fire in the first 4.5 s, and one signal must come within the next 1.5 s, so the
    // timer fires between 4.5 and 6 s.
    QVERIFY(!due.wait(4500));
    QTRY_COMPARE_WITH_TIMEOUT(due.count(), 1, 1500);
    // The timer stays stopped after firing until the refresh ends and RestartStatusTimer is
    // called.
    QVERIFY(!view.IsStatusTimerActive());
    view.RestartStatusTimer();
    QVERIFY(view.IsStatusTimerActive());
  }
};

// Both test classes share one QApplication, and the exit code is the sum of their failure counts,
// so it is zero only when every test passes.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  int failures = 0;
  {
    MainFrameTest test;
    failures += QTest::qExec(&test, argc, argv);
  }
  {
    ViewTest test;
    failures += QTest::qExec(&test, argc, argv);
  }
  return failures;
}

#include "main_frame_test.moc"
