// Removing an instance for good: stop it if it runs, free its record, drop
// entry and row, delete its folder. Symbolic links inside the folder are
// removed as links (folder_tree.h), so nothing outside it is touched.
#include "common/instance_registry.h"
#include "manager/core/folder_tree.h"
#include "manager/core/manager_texts.h"
#include "manager/core/qz_manager_doc.h"

namespace zelko {

RemoveOutcome CQzManagerDoc::RemovePort() {
  if (SelectedRow() == nullptr) {
    m_operator.Inform(std::string(texts::kSelectFirst));
    return RemoveOutcome::NothingSelected;
  }
  if (m_operator.Ask(std::string(texts::kAllDataLost), Buttons::YesNo) != Answer::Yes) return RemoveOutcome::Declined;
  if (m_operator.Ask(std::string(texts::kReally), Buttons::YesNo) != Answer::Yes) return RemoveOutcome::Declined;
  if (RemoveInstance()) {
    m_operator.Inform(std::string(texts::kRemoveComplete));
    return RemoveOutcome::Removed;
  }
  m_operator.Inform(std::string(texts::kRemoveFailed));
  return RemoveOutcome::Failed;
}

bool CQzManagerDoc::RemoveInstance() {
  const Row* selected = SelectedRow();
  if (selected == nullptr) return false;
  const size_t row = *m_selection.focused;
  const Row taken = *selected;
  const int port = taken.PortNumber();
  if (taken.status == kRunningText) {
    if (!StopInstance(taken.folder, port)) return false;
    RefreshStatus();
  }
  m_store.ReleaseRecord(FormatRecord(taken.folder, port, taken.description));
  m_instances.RemoveFirstWithPort(port);
  m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(row));
  m_selection = Selection::None();
  // The server rows stand before every instance row, so their indices hold.
  RemoveFolder(taken.folder);
  return true;
}

}  // namespace zelko
