// The list as a table model; see manager_list_model.h.
#include "manager/gui/manager_list_model.h"

#include <QStringList>

#include "manager/core/manager_rows.h"

namespace zelko {

// Presents the observed ManagerList as a flat four-column table. Every cell is read from the list
// on demand through At and ShowRow, so the model holds only a reference and the list must outlive
// it. The observer calls wrap each structural change in Qt's begin and end row calls:
// AboutToInsert then Inserted, and AboutToRemove then Removed. Changed repaints a whole row. The
// list must make these calls in their pairs for the view to stay in step.
ManagerListModel::ManagerListModel(const ManagerList& list, QObject* parent)
    : QAbstractTableModel(parent), m_list(list) {}

int ManagerListModel::rowCount(const QModelIndex& parent) const {
  // Only the invisible root has children; any valid parent is a row and gets 0, which keeps the
  // tree view flat.
  return parent.isValid() ? 0 : static_cast<int>(m_list.size());
}

int ManagerListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumnCount; }

QVariant ManagerListModel::data(const QModelIndex& index, int role) const {
  // An invalid index, or a null entry from At, gives an empty QVariant for every role.
  const CServerEntry* entry = index.isValid() ? m_list.At(static_cast<size_t>(index.row())) : nullptr;
  if (entry == nullptr) return {};
  const int column = index.column();
  switch (role) {
    case Qt::DisplayRole:
      return QString::fromStdString(ShowRow(*entry).Text(column));
    case Qt::ToolTipRole:
      // The folder and the description may be cut off in their columns.
      if (column == 0 || column == 3) return QString::fromStdString(ShowRow(*entry).Text(column));
      return {};
    case Qt::DecorationRole:
      // Only column 0 carries the picture, while kIconRole gives the raw RowIcon for any column.
      return column == 0 ? QVariant(IconFor(entry->icon())) : QVariant();
    case kIconRole:
      return static_cast<int>(entry->icon());
    default:
      return {};
  }
}

QVariant ManagerListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  static const QStringList kHeaders = {"server path", "port", "status", "description"};
  if (orientation != Qt::Horizontal || section < 0 || section >= kColumnCount) return {};
  if (role == Qt::DisplayRole) return kHeaders[section];
  if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
  return {};
}

QIcon ManagerListModel::IconFor(RowIcon icon) {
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

void ManagerListModel::AboutToInsert(size_t index) {
  beginInsertRows({}, static_cast<int>(index), static_cast<int>(index));
}

void ManagerListModel::Inserted() { endInsertRows(); }

void ManagerListModel::AboutToRemove(size_t index) {
  beginRemoveRows({}, static_cast<int>(index), static_cast<int>(index));
}

void ManagerListModel::Removed() { endRemoveRows(); }

void ManagerListModel::Changed(size_t index) {
  const int row = static_cast<int>(index);
  emit dataChanged(this->index(row, 0), this->index(row, kColumnCount - 1));
}

}  // namespace zelko
