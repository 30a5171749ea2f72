// The list view. UI thread only; the timer is single-shot so a refresh that
// takes long never piles up behind itself.
#include "manager/gui/qz_manager_view.h"

#include <QHeaderView>
#include <QMetaMethod>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>

namespace zelko {

namespace {

constexpr int kColumnCount = 4;
constexpr int kIconRole = Qt::UserRole + 1;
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
  m_list = new QTreeWidget(this);
  m_list->setColumnCount(kColumnCount);
  m_list->setHeaderLabels({"server path", "port", "status", "description"});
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
  connect(m_list, &QTreeWidget::customContextMenuRequested, this, &CQzManagerView::onContextMenu);
  connect(m_list, &QTreeWidget::itemDoubleClicked, this, &CQzManagerView::onItemDoubleClicked);
  connect(m_list, &QTreeWidget::itemSelectionChanged, this, &CQzManagerView::commandStateChanged);
  connect(m_list, &QTreeWidget::currentItemChanged, this, &CQzManagerView::commandStateChanged);
}

QIcon CQzManagerView::IconFor(RowIcon icon) {
  switch (icon) {
    case RowIcon::MailServer:
      return QIcon(QStringLiteral(":/qzmanager/mail.png"));
    case RowIcon::ChatServer:
      return QIcon(QStringLiteral(":/qzmanager/chat.png"));
    case RowIcon::Instance:
      break;
  }
  return QIcon(QStringLiteral(":/qzmanager/instance.png"));
}

void CQzManagerView::FillItem(QTreeWidgetItem& item, const ViewRow& row) {
  item.setText(0, row.folder);
  item.setText(1, row.port);
  item.setText(2, row.status);
  item.setText(3, row.description);
  item.setToolTip(0, row.folder);
  item.setToolTip(3, row.description);
  item.setIcon(0, IconFor(row.icon));
  item.setData(0, kIconRole, static_cast<int>(row.icon));
}

int CQzManagerView::InsertRow(const ViewRow& row) {
  auto* item = new QTreeWidgetItem;
  FillItem(*item, row);
  m_list->addTopLevelItem(item);  // rows stand in the order of insertion
  emit commandStateChanged();
  return m_list->topLevelItemCount() - 1;
}

void CQzManagerView::SetRow(int index, const ViewRow& row) {
  if (QTreeWidgetItem* item = m_list->topLevelItem(index)) {
    FillItem(*item, row);
    emit commandStateChanged();
  }
}

void CQzManagerView::RemoveRow(int index) {
  delete m_list->takeTopLevelItem(index);
  emit commandStateChanged();
}

ViewRow CQzManagerView::Row(int index) const {
  ViewRow row;
  if (const QTreeWidgetItem* item = m_list->topLevelItem(index)) {
    row.folder = item->text(0);
    row.port = item->text(1);
    row.status = item->text(2);
    row.description = item->text(3);
    row.icon = static_cast<RowIcon>(item->data(0, kIconRole).toInt());
  }
  return row;
}

int CQzManagerView::RowCount() const { return m_list->topLevelItemCount(); }

std::optional<int> CQzManagerView::SelectedRow() const {
  QTreeWidgetItem* current = m_list->currentItem();
  if (current == nullptr || !current->isSelected()) return std::nullopt;
  return m_list->indexOfTopLevelItem(current);
}

std::vector<int> CQzManagerView::SelectedRows() const {
  std::vector<int> rows;
  for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
    if (m_list->topLevelItem(i)->isSelected()) rows.push_back(i);
  }
  return rows;
}

void CQzManagerView::SelectRow(int index) {
  if (QTreeWidgetItem* item = m_list->topLevelItem(index)) {
    m_list->setCurrentItem(item, 0, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
}

void CQzManagerView::SetEnableRule(EnableRule rule) {
  m_enableRule = std::move(rule);
  emit commandStateChanged();
}

bool CQzManagerView::IsCommandEnabled(Command command) const {
  if (command == Command::Hidden || !m_enableRule) return true;
  return m_enableRule(command);
}

void CQzManagerView::InitializeColumns(int width) {
  const int quarter = width / 4;
  // The port, status and description columns keep their share of the width
  // but are never narrower than their widest fixed text; the folder column
  // gives up what they need beyond that, down to a quarter of the width.
  auto fits = [this](const QString& text) {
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
  if (!m_columnsInitialized) InitializeColumns(m_list->viewport()->width());
}

void CQzManagerView::onItemDoubleClicked(QTreeWidgetItem* /*item*/) {
  std::optional<int> row = SelectedRow();
  if (!row) return;
  if (Row(*row).icon == RowIcon::MailServer)
    emit mailQueueRequested();
  else
    emit commandRequested(Command::Info);
}

void CQzManagerView::onContextMenu(const QPoint& position) {
  QTreeWidgetItem* item = m_list->itemAt(position);
  if (item == nullptr) return;
  const int index = m_list->indexOfTopLevelItem(item);
  QMenu* menu = Row(index).icon == RowIcon::MailServer ? m_mailRowMenu : m_rowMenu;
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
