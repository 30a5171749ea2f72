// The main frame. UI thread only. The tray icon exists from the start but is
// shown only while the window is hidden; where no tray is available, Hidden
// minimises instead so that the window can always come back.
#include "manager/gui/main_frame.h"

#include <QApplication>
#include <QEvent>
#include <QMenuBar>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <utility>

#include "manager/gui/about_dialog.h"

// Q_INIT_RESOURCE cannot be used inside a namespace, because it declares and calls a function at
// global scope. This wrapper lets code in zelko reach it.
static void InitResourcesOutsideNamespace() { Q_INIT_RESOURCE(qzmanager); }

namespace zelko {

// The frame's constructor calls this before it loads anything, so every ":/qzmanager/..." icon
// below resolves.
void InitManagerResources() { InitResourcesOutsideNamespace(); }

namespace {

// A toolbar button whose command has a prompt but no tool tip shows none.
class NoToolTipFilter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Returning true consumes the tool tip event, so the button shows no tip. Every other event
    // goes on to the base filter.
    if (event->type() == QEvent::ToolTip) return true;
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

CMainFrame::CMainFrame(QWidget* parent) : QMainWindow(parent) {
  // The resources are registered first. The view must exist before createActions, whose actions
  // signal through it. createMenus makes the View menu, which createToolBar and createStatusBar
  // later fill.
  InitManagerResources();
  setWindowTitle("Zelko Manager - ZelkoManager");
  setWindowIcon(QIcon(QStringLiteral(":/qzmanager/qzmanager-32.png")));
  m_view = new CQzManagerView(this);
  setCentralWidget(m_view);
  createActions();
  createMenus();
  createToolBar();
  createStatusBar();
  createTrayIcon();
  connect(m_view, &CQzManagerView::commandStateChanged, this, &CMainFrame::UpdateCommandStates);
  // Reads the enabled states once at start; after that the view's commandStateChanged triggers the
  // same update.
  UpdateCommandStates();
  // Before the window shows, frameGeometry equals geometry, so this sets the size to kWidth x
  // kHeight. FitFrame later takes the frame off.
  resize(kWidth, kHeight);
}

void CMainFrame::FitFrame() {
  // Example: a 400x200 client inside a 410x230 frame gives a 10x30 frame, so the window is resized
  // to 390x170 and the whole rectangle is 400x200.
  const QSize frame = frameGeometry().size() - geometry().size();
  resize(kWidth - frame.width(), kHeight - frame.height());
}

void CMainFrame::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // std::exchange returns the old flag, so only the first show fits the frame. The zero-delay
  // timer fits it once more after the event loop has run.
  if (std::exchange(m_shown, true)) return;
  FitFrame();
  QTimer::singleShot(0, this, &CMainFrame::FitFrame);
}

bool CMainFrame::event(QEvent* event) {
  // Same once-only pattern as showEvent, for the first activation.
  if (event->type() == QEvent::WindowActivate && !std::exchange(m_activated, true)) FitFrame();
  return QMainWindow::event(event);
}

CMainFrame::~CMainFrame() {
  // Hides the tray icon when the frame is destroyed.
  if (m_tray != nullptr) m_tray->hide();
}

QAction* CMainFrame::createCommand(Command command, const QString& text, const QString& icon, const QString& prompt,
                                   const QString& toolTip) {
  auto* action = new QAction(text, this);
  if (!icon.isEmpty()) action->setIcon(QIcon(":/qzmanager/" + icon));
  action->setStatusTip(prompt);
  action->setToolTip(toolTip);
  m_commands[command] = action;
  // Every command action re-emits the view's commandRequested. One listener therefore serves the
  // menus, the toolbar and the view alike.
  connect(action, &QAction::triggered, m_view, [this, command] { emit m_view->commandRequested(command); });
  return action;
}

void CMainFrame::createActions() {
  createCommand(Command::AddNewPort, "Add new port", "add.png", "Add", "Add New Port");
  createCommand(Command::RemovePort, "Remove port", "remove.png", "Remove", "Remove Port");
  createCommand(Command::Info, "Info", "info.png", "Info", "Service Information");
  createCommand(Command::Start, "Start", "start.png", "Start", "Service Start");
  createCommand(Command::Stop, "Stop", "stop.png", "Stop", "Service Stop");
  // No icon, prompt or tool tip: Refresh appears only in the View menu.
  createCommand(Command::Refresh, "Refresh", {}, {}, {});

  // Hidden is the window's own business; it is never disabled.
  m_commands[Command::Hidden] = new QAction("Hidden", this);
  // Unlike the actions from createCommand, Hidden goes straight to HideToTray rather than through
  // the view's signal.
  connect(m_commands[Command::Hidden], &QAction::triggered, this, &CMainFrame::HideToTray);

  m_exit = new QAction("E&xit", this);
  m_exit->setStatusTip("Quit the application; prompts to save documents");
  // close() sends a close event. The controller's event filter holds it back while an operation
  // runs.
  connect(m_exit, &QAction::triggered, this, &QWidget::close);

  m_alwaysOnTop = new QAction("Allways on Top", this);
  m_alwaysOnTop->setCheckable(true);
  m_alwaysOnTop->setChecked(false);
  // Connected to triggered, not toggled: ToggleAlwaysOnTop flips its own flag and then sets the
  // check from it.
  connect(m_alwaysOnTop, &QAction::triggered, this, &CMainFrame::ToggleAlwaysOnTop);

  m_about = new QAction(QIcon(QStringLiteral(":/qzmanager/about.png")), "&About Zelko Manager...", this);
  m_about->setStatusTip("About ZelkoManager");
  connect(m_about, &QAction::triggered, this, &CMainFrame::ShowAbout);

  m_mailQueue = new QAction("&Mail queue...", this);
  m_mailQueue->setStatusTip("Show the mail server's queue: retry or remove a message");
  connect(m_mailQueue, &QAction::triggered, this, &CMainFrame::mailQueueRequested);
  // The view's own request is forwarded through the same frame signal as the menu item.
  connect(m_view, &CQzManagerView::mailQueueRequested, this, &CMainFrame::mailQueueRequested);
  m_mailSettings = new QAction("Mail &settings...", this);
  m_mailSettings->setStatusTip("Set up the mail server's TLS, DKIM keys and settings; check its DNS records");
  connect(m_mailSettings, &QAction::triggered, this, &CMainFrame::mailSettingsRequested);
  m_autostart = new QAction("Start with the computer", this);
  m_autostart->setCheckable(true);
  m_autostart->setStatusTip("Start the selected row's server when the computer starts (a systemd user service)");
  connect(m_autostart, &QAction::triggered, this, &CMainFrame::autostartToggled);
  m_logs = new QAction("&Logs...", this);
  m_logs->setStatusTip("Show the mail log and the start reports as they grow");
  connect(m_logs, &QAction::triggered, this, &CMainFrame::logsRequested);
}

void CMainFrame::createMenus() {
  QMenu* information = menuBar()->addMenu("Information");
  information->addAction(action(Command::AddNewPort));
  information->addAction(action(Command::RemovePort));
  information->addSeparator();
  information->addAction(action(Command::Info));
  information->addSeparator();
  information->addAction(action(Command::Start));
  information->addAction(action(Command::Stop));
  information->addSeparator();
  information->addAction(m_exit);
  connect(information, &QMenu::aboutToShow, this, &CMainFrame::UpdateCommandStates);

  m_viewMenu = menuBar()->addMenu("&View");
  // The bar toggles are added once the bars exist (createToolBar, createStatusBar).
  QMenu* help = menuBar()->addMenu("&Help");
  help->addAction(m_about);

  // The one autostart action sits in both row menus and in the View menu, so its check and enabled
  // state are shared.
  m_mailRowMenu = new QMenu(this);
  m_mailRowMenu->addAction(m_mailQueue);
  m_mailRowMenu->addAction(m_mailSettings);
  m_mailRowMenu->addSeparator();
  m_mailRowMenu->addAction(m_autostart);
  m_view->SetMailRowMenu(m_mailRowMenu);
  m_rowMenu = new QMenu(this);
  m_rowMenu->addAction(m_autostart);
  m_view->SetRowMenu(m_rowMenu);
}

void CMainFrame::createToolBar() {
  m_toolBar = new QToolBar("Toolbar", this);
  m_toolBar->setObjectName("toolbar");
  m_toolBar->setIconSize(QSize(16, 16));
  m_toolBar->setMovable(false);
  m_toolBar->setFloatable(false);
  m_toolBar->setContextMenuPolicy(Qt::PreventContextMenu);
  addToolBar(Qt::TopToolBarArea, m_toolBar);
  m_toolBar->addAction(action(Command::AddNewPort));
  m_toolBar->addAction(action(Command::RemovePort));
  m_toolBar->addSeparator();
  m_toolBar->addAction(action(Command::Start));
  m_toolBar->addAction(action(Command::Stop));
  m_toolBar->addSeparator();
  m_toolBar->addAction(action(Command::Info));
  m_toolBar->addSeparator();
  m_toolBar->addAction(m_about);
  // The filter is parented to the button, so it is deleted with it. The check skips the case where
  // the action has no widget.
  if (QWidget* button = m_toolBar->widgetForAction(m_about)) button->installEventFilter(new NoToolTipFilter(button));

  // Qt's ready-made checkable action that shows or hides the toolbar.
  QAction* toggle = m_toolBar->toggleViewAction();
  toggle->setText("&Toolbar");
  toggle->setStatusTip("Show or hide the toolbar");
  m_viewMenu->addAction(toggle);
}

void CMainFrame::createStatusBar() {
  QStatusBar* bar = statusBar();
  m_ready = new QLabel("Ready", bar);
  bar->addWidget(m_ready, 1);
  // Caps Lock, Num Lock and Scroll Lock panes.
  for (const char* name : {"CAP", "NUM", "SCRL"}) {
    auto* pane = new QLabel(name, bar);
    pane->setObjectName(name);
    pane->setAlignment(Qt::AlignCenter);
    // The panes are shown disabled, that is greyed.
    pane->setEnabled(false);
    // Each pane is as wide as "SCRL" plus 8 pixels, so all three keep the same width.
    pane->setMinimumWidth(pane->fontMetrics().horizontalAdvance(QStringLiteral("SCRL")) + 8);
    bar->addPermanentWidget(pane);
  }

  auto* toggle = new QAction("&Status Bar", this);
  toggle->setCheckable(true);
  toggle->setChecked(true);
  toggle->setStatusTip("Show or hide the status bar");
  // Connected to toggled, so a setChecked call also changes the bar's visibility.
  connect(toggle, &QAction::toggled, bar, &QWidget::setVisible);
  m_viewMenu->addAction(toggle);
  m_viewMenu->addSeparator();
  m_viewMenu->addAction(action(Command::Refresh));
  m_viewMenu->addAction(m_alwaysOnTop);
  m_viewMenu->addAction(action(Command::Hidden));
  m_viewMenu->addAction(m_autostart);
  m_viewMenu->addSeparator();
  m_viewMenu->addAction(m_mailQueue);
  m_viewMenu->addAction(m_mailSettings);
  m_viewMenu->addAction(m_logs);
  connect(m_viewMenu, &QMenu::aboutToShow, this, &CMainFrame::UpdateCommandStates);
}

void CMainFrame::createTrayIcon() {
  m_tray = new QSystemTrayIcon(QIcon(QStringLiteral(":/qzmanager/qzmanager-16.png")), this);
  m_tray->setToolTip("Zelko Manager");
  connect(m_tray, &QSystemTrayIcon::activated, this, &CMainFrame::onTrayActivated);
}

void CMainFrame::UpdateCommandStates() {
  for (auto& [command, act] : m_commands) act->setEnabled(m_view->IsCommandEnabled(command));
  m_autostart->setEnabled(m_view->IsCommandEnabled(Command::Autostart));
  // Unchecked when no rule is set or the rule says no.
  m_autostart->setChecked(m_autostartRule && m_autostartRule());
}

void CMainFrame::ToggleAlwaysOnTop() {
  m_alwaysOnTopFlag = !m_alwaysOnTopFlag;
  const bool visible = isVisible();
  // Changing the window flags hides a visible window in Qt. The geometry is therefore saved,
  // restored and the window shown again.
  const QRect frame = geometry();  // position and size stay
  setWindowFlag(Qt::WindowStaysOnTopHint, m_alwaysOnTopFlag);
  setGeometry(frame);
  if (visible) show();
  m_alwaysOnTop->setChecked(m_alwaysOnTopFlag);
}

void CMainFrame::HideToTray() {
  // Without a tray, hiding would leave no way back, so the window is only minimised.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    showMinimized();
    return;
  }
  // Minimised, then hidden, with the tray icon as the only way back.
  showMinimized();
  hide();
  m_tray->show();
}

void CMainFrame::onTrayActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::Trigger) return;  // only the left button restores
  // Restores the window, brings it forward and removes the tray icon, which is shown only while
  // hidden.
  showNormal();
  activateWindow();
  m_tray->hide();
}

void CMainFrame::ShowAbout() {
  // A modal dialog on the stack, gone when exec returns.
  CAboutDialog about(this);
  about.exec();
}

}  // namespace zelko
