// ManagerListModel: the document's list (manager_list.h) as a Qt table of
// four columns, each cell the text of ShowRow (manager_rows.h), the first
// column with the row's icon. Made the list's observer (by whoever owns
// both), it lets the view follow each insertion, removal and change as the
// document makes it; it keeps no copy of its own. UI thread only, like the
// list.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>

#include "manager/core/manager_list.h"

namespace zelko {

class ManagerListModel final : public QAbstractTableModel, public ManagerList::Observer {
  Q_OBJECT

 public:
  static constexpr int kColumnCount = 4;
  // The row's RowIcon as an int, for the view's menus and double clicks.
  static constexpr int kIconRole = Qt::UserRole + 1;

  explicit ManagerListModel(const ManagerList& list, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  // The entry of a row, or null.
  const CServerEntry* EntryAt(int row) const { return row < 0 ? nullptr : m_list.At(static_cast<size_t>(row)); }
  static QIcon IconFor(RowIcon icon);

  void AboutToInsert(size_t index) override;
  void Inserted() override;
  void AboutToRemove(size_t index) override;
  void Removed() override;
  void Changed(size_t index) override;

 private:
  const ManagerList& m_list;
};

}  // namespace zelko
