// The list view. UI thread only; the timer is single-shot so a refresh that
// takes long never piles up behind itself.
#include "manager/gui/qz_manager_view.h"

#include <QHeaderView>
#include <QMetaMethod>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "manager/gui/manager_list_model.h"

namespace zelko {

namespace {

// Wraps a flat QTreeView over whatever model SetModel gives it. Selection, context menus and
// double clicks become command signals or popped menus, and each model or selection change is
// forwarded as commandStateChanged so listeners can ask IsCommandEnabled again. Column widths are
// set from the viewport width on the first show and again for each later model. The single-shot
// status timer hands its tick to a statusRefreshDue receiver, which must restart it, or restarts
// itself when none is connected. kCellPadding is the extra pixels added to a measured text so that
// it fits its column.
constexpr int kCellPadding = 12;

}  // namespace

CQzManagerView::CQzManagerView(QWidget* parent) : QWidget(parent) {
  createList();
  m_statusTimer.setSingleShot(true);
  m_statusTimer.setInterval(kStatusTimerMs);
  m_statusTimer.setTimerType(Qt::PreciseTimer);
  connect(&m_statusTimer, &QTimer::timeout, this, &CQzManagerView::onStatusTimer);
}

void CQzManagerView::createList() {
  m_list = new QTreeView(this);
  m_list->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  m_list->header()->setStretchLastSection(false);
  m_list->header()->setSectionsMovable(false);
  m_list->setRootIsDecorated(false);
  m_list->setItemsExpandable(false);
  m_list->setUniformRowHeights(true);
  m_list->setSortingEnabled(false);
  m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_list->setIconSize(QSize(16, 16));
  m_list->setAllColumnsShowFocus(true);
  m_list->setTextElideMode(Qt::ElideRight);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_list);

  m_list->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(m_list, &QTreeView::customContextMenuRequested, this, &CQzManagerView::onContextMenu);
  connect(m_list, &QTreeView::doubleClicked, this, &CQzManagerView::onDoubleClicked);
}

void CQzManagerView::SetModel(QAbstractItemModel* model) {
  // The old model's connections to this view are dropped first, so a replaced model no longer
  // drives commandStateChanged.
  if (QAbstractItemModel* old = m_list->model()) old->disconnect(this);
  m_list->setModel(model);
  if (model != nullptr) {
    // Rows that come, go or change may change what the commands allow.
    connect(model, &QAbstractItemModel::rowsInserted, this, &CQzManagerView::commandStateChanged);
    connect(model, &QAbstractItemModel::rowsRemoved, this, &CQzManagerView::commandStateChanged);
    connect(model, &QAbstractItemModel::dataChanged, this, &CQzManagerView::commandStateChanged);
    connect(model, &QAbstractItemModel::modelReset, this, &CQzManagerView::commandStateChanged);
    // Each model gets a selection model of its own.
    connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &CQzManagerView::commandStateChanged);
    connect(m_list->selectionModel(), &QItemSelectionModel::currentChanged, this, &CQzManagerView::commandStateChanged);
  }
  // A new model brings new header sections, at their default widths.
  if (m_columnsInitialized) InitializeColumns(m_list->viewport()->width());
  emit commandStateChanged();
}

ViewRow CQzManagerView::Row(int index) const {
  ViewRow row;
  const QAbstractItemModel* model = m_list->model();
  // With no model, or an index out of range, the row comes back default-built.
  if (model == nullptr || index < 0 || index >= model->rowCount()) return row;
  row.folder = model->index(index, 0).data().toString();
  row.port = model->index(index, 1).data().toString();
  row.status = model->index(index, 2).data().toString();
  row.description = model->index(index, 3).data().toString();
  row.icon = IconOf(index);
  return row;
}

RowIcon CQzManagerView::IconOf(int index) const {
  // Callers pass a row they already found in the model, so no model or range check is made here.
  return static_cast<RowIcon>(m_list->model()->index(index, 0).data(ManagerListModel::kIconRole).toInt());
}

int CQzManagerView::RowCount() const { return m_list->model() != nullptr ? m_list->model()->rowCount() : 0; }

std::optional<int> CQzManagerView::SelectedRow() const {
  const QItemSelectionModel* selection = m_list->selectionModel();
  if (selection == nullptr) return std::nullopt;
  const QModelIndex current = selection->currentIndex();
  // The current index counts only while its row is selected; a row that is merely focused, for
  // instance after a Ctrl-click deselects it, gives nothing.
  if (!current.isValid() || !selection->isRowSelected(current.row(), {})) return std::nullopt;
  return current.row();
}

std::vector<int> CQzManagerView::SelectedRows() const {
  std::vector<int> rows;
  if (const QItemSelectionModel* selection = m_list->selectionModel()) {
    for (const QModelIndex& index : selection->selectedRows()) rows.push_back(index.row());
  }
  // Sorted ascending, whatever order selectedRows reports the rows in.
  std::sort(rows.begin(), rows.end());
  return rows;
}

void CQzManagerView::SelectRow(int index) {
  QItemSelectionModel* selection = m_list->selectionModel();
  if (selection == nullptr || index < 0 || index >= RowCount()) return;
  // ClearAndSelect with Rows replaces any multiple selection with this whole row and makes it
  // current, which SelectedRow needs.
  selection->setCurrentIndex(m_list->model()->index(index, 0),
                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void CQzManagerView::SetEnableRule(EnableRule rule) {
  m_enableRule = std::move(rule);
  emit commandStateChanged();
}

bool CQzManagerView::IsCommandEnabled(Command command) const {
  // Hidden is never disabled, and with no rule set every command is enabled.
  if (command == Command::Hidden || !m_enableRule) return true;
  return m_enableRule(command);
}

void CQzManagerView::InitializeColumns(int width) {
  // Example, with every text narrower than its share: a width of 800 gives a quarter of 200, port
  // and status 100 each, and description 200. The folder gets min(400, 800 - 400) = 400, which
  // fills the width exactly. Wider texts take their extra from the folder column, which never
  // drops below 200.
  const int quarter = width / 4;
  // The port, status and description columns keep their share of the width
  // but are never narrower than their widest fixed text; the folder column
  // gives up what they need beyond that, down to a quarter of the width.
  auto fits = [this](const QString& text) {
    // A text needs its advance, plus half the icon width (8 for the 16-pixel icons), plus
    // kCellPadding.
    return m_list->fontMetrics().horizontalAdvance(text) + m_list->iconSize().width() / 2 + kCellPadding;
  };
  const int port = std::max(quarter / 2, fits(QStringLiteral("2062-2064")));
  const int status = std::max(quarter / 2, fits(QStringLiteral("Running")));
  const int description = std::max(quarter, fits(QStringLiteral("Chatting Server")));
  const int folder = std::max(quarter, std::min(2 * quarter, width - port - status - description));
  m_list->setColumnWidth(0, folder);
  m_list->setColumnWidth(1, port);
  m_list->setColumnWidth(2, status);
  m_list->setColumnWidth(3, description);
  m_columnsInitialized = true;
}

void CQzManagerView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first show sets the widths, so later shows keep any widths the user changed.
  if (!m_columnsInitialized) InitializeColumns(m_list->viewport()->width());
}

void CQzManagerView::onDoubleClicked() {
  std::optional<int> row = SelectedRow();
  if (!row) return;
  // A mail server row opens the mail queue; every other row asks for Info, as the menu would.
  if (IconOf(*row) == RowIcon::MailServer)
    emit mailQueueRequested();
  else
    emit commandRequested(Command::Info);
}

void CQzManagerView::onContextMenu(const QPoint& position) {
  const QModelIndex item = m_list->indexAt(position);
  if (!item.isValid()) return;
  const int index = item.row();
  QMenu* menu = IconOf(index) == RowIcon::MailServer ? m_mailRowMenu : m_rowMenu;
  if (menu == nullptr) return;
  SelectRow(index);  // the commands are the selected row's, as the menu bar's are
  menu->popup(m_list->viewport()->mapToGlobal(position));
}

void CQzManagerView::StartStatusTimer() { m_statusTimer.start(); }

void CQzManagerView::RestartStatusTimer() { m_statusTimer.start(); }

void CQzManagerView::onStatusTimer() {
  if (isSignalConnected(QMetaMethod::fromSignal(&CQzManagerView::statusRefreshDue))) {
    emit statusRefreshDue();  // the receiver restarts the timer when done
  } else {
    m_statusTimer.start();
  }
}

}  // namespace zelko
