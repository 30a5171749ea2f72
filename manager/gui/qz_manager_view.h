// CQzManagerView: the list of the mail server, the chat server and the
// registered instances in four columns, with several rows selectable. It
// shows the model it is given (the document's list, manager_list_model.h)
// and reports what the operator does; the commands' work and their enable
// rule belong to the core.
//
// Seams for the core:
//  - SetModel; Row / RowCount read what the model shows;
//  - SetEnableRule: the rule that decides each command from the rows and the
//    selected row (without a rule every command is enabled);
//  - commandRequested(Command): a command from the menu, the toolbar or a
//    double click on a row (Info); a double click on the mail server's row
//    asks for the mail queue instead (mailQueueRequested);
//  - SetMailRowMenu, SetRowMenu: the menus that a right click on the mail
//    server's row, or on any other row, opens (the frame's commands);
//  - statusRefreshDue(): the 5-second timer fired; the timer is stopped until
//    RestartStatusTimer() is called at the end of the refresh. With nothing
//    connected, the timer simply starts again.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QTreeView>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "manager/gui/view_row.h"

namespace zelko {

class CQzManagerView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kStatusTimerMs = 5000;
  using EnableRule = std::function<bool(Command)>;

  explicit CQzManagerView(QWidget* parent = nullptr);

  // The model shown; null shows nothing. The model must outlive its place.
  void SetModel(QAbstractItemModel* model);
  ViewRow Row(int index) const;
  int RowCount() const;

  // The row that has the focus and is selected; nothing when the focused row
  // is not selected.
  std::optional<int> SelectedRow() const;
  // Every selected row, in row order.
  std::vector<int> SelectedRows() const;
  void SelectRow(int index);

  void SetEnableRule(EnableRule rule);
  void SetMailRowMenu(QMenu* menu) { m_mailRowMenu = menu; }
  void SetRowMenu(QMenu* menu) { m_rowMenu = menu; }
  bool IsCommandEnabled(Command command) const;

  // Column widths from the width W of the list's client area: 2*(W/4),
  // (W/4)/2, (W/4)/2, W/4, with the port, status and description columns
  // widened to fit "2062-2064", "Running" and "Chatting Server" at the
  // current font. Done once when the view
  // is first shown.
  void InitializeColumns(int width);

  void StartStatusTimer();
  void RestartStatusTimer();
  bool IsStatusTimerActive() const { return m_statusTimer.isActive(); }

  QTreeView* list() const { return m_list; }

 signals:
  void commandRequested(zelko::Command command);
  void mailQueueRequested();
  void statusRefreshDue();
  // The rows or the selection changed: the enabled states may have changed.
  void commandStateChanged();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  RowIcon IconOf(int index) const;  // the row's kind, from the model's icon role
  void createList();
  void onDoubleClicked();
  void onContextMenu(const QPoint& position);
  void onStatusTimer();
  QTreeView* m_list = nullptr;
  QTimer m_statusTimer;
  EnableRule m_enableRule;
  QPointer<QMenu> m_mailRowMenu;
  QPointer<QMenu> m_rowMenu;
  bool m_columnsInitialized = false;
};

}  // namespace zelko
