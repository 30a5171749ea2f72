// CMainFrame: the main window with the menu, the toolbar, the status bar and
// the list view, Always on Top, and Hidden behind the tray icon. It owns the
// command actions; their enabled state comes from the view's enable rule and
// their work from whoever listens to the view's commandRequested signal.
// Closing the window ends the program and stops nothing.
#pragma once

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QToolBar>
#include <functional>
#include <map>

#include "manager/gui/qz_manager_view.h"

namespace zelko {

// Registers the manager's icons and pictures (kept in a static library).
void InitManagerResources();

class CMainFrame : public QMainWindow {
  Q_OBJECT

 public:
  // The window's whole rectangle, frame included, when it first shows.
  static constexpr int kWidth = 400;
  static constexpr int kHeight = 200;

  explicit CMainFrame(QWidget* parent = nullptr);
  ~CMainFrame() override;

  CQzManagerView* view() const { return m_view; }
  QAction* action(Command command) const { return m_commands.at(command); }
  QAction* alwaysOnTopAction() const { return m_alwaysOnTop; }
  QAction* aboutAction() const { return m_about; }
  QAction* mailQueueAction() const { return m_mailQueue; }
  QAction* mailSettingsAction() const { return m_mailSettings; }
  // "Start with the computer": enabled as Start is, checked by the rule.
  QAction* autostartAction() const { return m_autostart; }
  void SetAutostartRule(std::function<bool()> rule) { m_autostartRule = std::move(rule); }
  // The context menu of the other rows.
  QMenu* rowMenu() const { return m_rowMenu; }
  // The mail server row's context menu.
  QMenu* mailRowMenu() const { return m_mailRowMenu; }
  QAction* logsAction() const { return m_logs; }
  QAction* exitAction() const { return m_exit; }
  QToolBar* toolBar() const { return m_toolBar; }
  QSystemTrayIcon* trayIcon() const { return m_tray; }
  bool isAlwaysOnTop() const { return m_alwaysOnTopFlag; }

  // Reads every command's enabled state from the view.
  void UpdateCommandStates();

 signals:
  // View > Mail queue... (or a double click on the mail row, or its context
  // menu), View > Mail settings... (or the mail row's context menu),
  // View > Logs...
  void mailQueueRequested();
  void mailSettingsRequested();
  void autostartToggled(bool on);
  void logsRequested();

 public slots:
  void ToggleAlwaysOnTop();
  void HideToTray();
  void ShowAbout();

 protected:
  void showEvent(QShowEvent* event) override;
  bool event(QEvent* event) override;

 private:
  // Sizes the client area so that the frame around it makes kWidth x
  // kHeight; the window manager's frame is known once the window shows, and
  // surely once it is first activated.
  void FitFrame();
  void createActions();
  void createMenus();
  void createToolBar();
  void createStatusBar();
  void createTrayIcon();
  QAction* createCommand(Command command, const QString& text, const QString& icon, const QString& prompt,
                         const QString& toolTip);
  void onTrayActivated(QSystemTrayIcon::ActivationReason reason);

  CQzManagerView* m_view = nullptr;
  QToolBar* m_toolBar = nullptr;
  QSystemTrayIcon* m_tray = nullptr;
  std::map<Command, QAction*> m_commands;
  QAction* m_exit = nullptr;
  QAction* m_alwaysOnTop = nullptr;
  QAction* m_about = nullptr;
  QAction* m_mailQueue = nullptr;
  QAction* m_mailSettings = nullptr;
  QMenu* m_mailRowMenu = nullptr;
  QAction* m_autostart = nullptr;
  std::function<bool()> m_autostartRule;
  QMenu* m_rowMenu = nullptr;
  QAction* m_logs = nullptr;
  QMenu* m_viewMenu = nullptr;
  QLabel* m_ready = nullptr;
  bool m_alwaysOnTopFlag = false;
  bool m_shown = false;
  bool m_activated = false;
};

}  // namespace zelko
