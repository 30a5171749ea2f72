// The document's creation, its first filling, and the commands on the
// selected row; see qz_manager_doc.h. The work itself is the parts'.
#include "manager/core/qz_manager_doc.h"

#include "common/instance_registry.h"
#include "common/local_address.h"
#include "manager/core/manager_texts.h"
#include "manager/core/manager_waits.h"
#include "manager/core/working_folder.h"

namespace zelko {

CQzManagerDoc::CQzManagerDoc(ProfileStore profile, Operator& op, Clock& clock)
    : m_operator(op),
      m_clock(clock),
      m_probe(IsPortAlive),
      m_store(std::move(profile), op),
      m_auxServers(op, clock, m_probe, m_store, m_rows),
      m_control(op, clock, m_probe, m_store),
      m_status(clock, m_probe, m_instances, m_auxServers, m_rows),
      m_installer(op, clock, m_probe, m_store, m_instances, m_rows, m_control, m_status) {
  m_store.InitializeSlots();
  m_store.WriteSourceFolder(CurrentFolder());
}

size_t CQzManagerDoc::InitialUpdate(bool showHint) {
  for (const AuxServer* server : kAuxServers) m_auxServers.AddRow(*server);
  std::vector<InstanceRecord> records = m_store.ReadSlots();
  for (const InstanceRecord& record : records)
    m_installer.AddInstance(record.folder, record.port, record.description, false);
  if (records.empty() && showHint) m_operator.Inform(std::string(texts::kEmptyStoreHint));
  return records.size();
}

const Row* CQzManagerDoc::SelectedRow() const {
  if (!m_selection.focused || *m_selection.focused >= m_rows.size()) return nullptr;
  return &m_rows[*m_selection.focused];
}

StartOutcome CQzManagerDoc::StartInstance() {
  InstanceControl::ClearStartReports(CurrentFolder());
  const Row* selected = SelectedRow();
  if (selected == nullptr) return StartOutcome::NothingSelected;
  const size_t row = *m_selection.focused;
  const std::string folder = selected->folder;
  const int port = selected->PortNumber();
  if (const AuxServer* server = FindAuxServer(folder))
    return m_auxServers.Start(*server, row) ? StartOutcome::ServerStarted : StartOutcome::ServerNotStarted;
  StartOutcome outcome = m_control.Start(folder, port);
  if (outcome == StartOutcome::Started) SetRowStatus(m_rows, row, true);
  return outcome;
}

void CQzManagerDoc::StopSelected() {
  const Row* selected = SelectedRow();
  if (selected == nullptr) return;
  const std::string folder = selected->folder;
  const int port = selected->PortNumber();
  if (const AuxServer* server = FindAuxServer(folder)) {
    m_auxServers.Stop(*server);
    return;
  }
  m_control.Stop(folder, port);
  m_clock.Sleep(waits::kBeforeStopRefresh);
  RefreshStatus();
}

// The information change: the new port is checked for its range only (by
// the dialog).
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

RemoveOutcome CQzManagerDoc::RemovePort() {
  RemoveOutcome outcome = m_installer.RemovePort(m_selection.focused);
  if (outcome == RemoveOutcome::Removed) m_selection = Selection::None();
  return outcome;
}

}  // namespace zelko
