// The information change: after the dialog, the instance is stopped, its
// record, list entry and row get the new port and description, and the
// operator may start it again. The new port is checked for its range only
// (by the dialog).
#include "common/instance_registry.h"
#include "manager/core/manager_texts.h"
#include "manager/core/qz_manager_doc.h"

namespace zelko {

std::optional<ServiceInfo> CQzManagerDoc::SelectedServiceInfo() const {
  const Row* selected = SelectedRow();
  if (selected == nullptr) return std::nullopt;
  return ServiceInfo{selected->folder, selected->PortNumber(), selected->description};
}

void CQzManagerDoc::ChangeServiceInfo(const ServiceInfo& changed) {
  std::optional<ServiceInfo> old = SelectedServiceInfo();
  if (!old) return;
  if (m_operator.Ask(std::string(texts::kReallyChange), Buttons::YesNo) != Answer::Yes) return;
  StopSelected();  // the change goes on whatever the stop did
  m_store.ReplaceRecord(FormatRecord(old->folder, old->port, old->description),
                        FormatRecord(old->folder, changed.port, changed.description));
  m_instances.UpdateFirstWithPort(old->port, changed.port, changed.description);
  if (SelectedRow() != nullptr) {
    Row& row = m_rows[*m_selection.focused];
    row.folder = old->folder;
    row.port = std::to_string(changed.port);
    row.description = changed.description;
  }
  if (m_operator.Ask(std::string(texts::kStartServer), Buttons::YesNo) == Answer::Yes) StartInstance();
}

}  // namespace zelko
