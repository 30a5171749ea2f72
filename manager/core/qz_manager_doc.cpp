// The document's creation, its first filling, and the commands on the
// selected row; see qz_manager_doc.h. The work itself is the parts'.
#include "manager/core/qz_manager_doc.h"

#include <cstdlib>

#include "common/instance_registry.h"
#include "common/local_address.h"
#include "common/mail_port.h"
#include "manager/core/manager_texts.h"
#include "manager/core/manager_waits.h"
#include "manager/core/working_folder.h"

namespace zelko {

CQzManagerDoc::CQzManagerDoc(ProfileStore profile, Operator& op, Clock& clock)
    : m_operator(op),
      m_clock(clock),
      m_probe(IsPortAlive),
      m_registryRoot(profile.Root().string()),
      m_store(std::move(profile), op),
      m_autostart(m_systemdTools, Autostart::UserUnitFolder()),
      m_auxServers(op, clock, m_probe, m_store, m_rows, &m_autostart),
      m_control(op, clock, m_probe, m_store, &m_autostart),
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
  MoveInstanceUnit(*old, changed.port);
  if (m_operator.Ask(std::string(texts::kStartServer), Buttons::YesNo) == Answer::Yes) StartInstance();
}

RemoveOutcome CQzManagerDoc::RemovePort() {
  std::optional<AutostartRow> unit;
  if (const Row* selected = SelectedRow()) unit = AutostartRowOf(*selected);
  RemoveOutcome outcome = m_installer.RemovePort(m_selection.focused);
  if (outcome == RemoveOutcome::Removed) {
    m_selection = Selection::None();
    std::string whyNot;
    if (unit && !m_autostart.TurnOff(*unit, &whyNot)) m_operator.Inform(whyNot);
  }
  return outcome;
}

// --- starting with the computer ------------------------------------------------

AutostartRow CQzManagerDoc::AutostartRowOf(const Row& row) {
  if (const AuxServer* server = FindAuxServer(row.folder)) return AutostartRow::Server(*server);
  return AutostartRow::Instance(row.folder, row.PortNumber());
}

UnitPlaces CQzManagerDoc::Places() const {
  UnitPlaces places{CurrentFolder(), m_store.BaseFolder(), m_registryRoot, std::nullopt};
  // The mail row's port follows the variable; so does its unit.
  if (std::getenv(kMailPortVariable) != nullptr) places.mailPort = MailPortFromEnvironment();
  return places;
}

bool CQzManagerDoc::IsAutostartOn(size_t row) const {
  return row < m_rows.size() && m_autostart.IsOn(AutostartRowOf(m_rows[row]));
}

bool CQzManagerDoc::SetAutostart(size_t row, bool on) {
  if (row >= m_rows.size()) return false;
  if (std::optional<std::string> missing = m_autostart.MissingUserInstance()) {
    m_operator.Inform(*missing);
    return false;
  }
  const AutostartRow unit = AutostartRowOf(m_rows[row]);
  std::string whyNot;
  if (on ? m_autostart.TurnOn(unit, Places(), &whyNot) : m_autostart.TurnOff(unit, &whyNot)) return true;
  m_operator.Inform(m_rows[row].folder +
                    (on ? " cannot start with the computer: " : " still starts with the computer: ") + whyNot);
  return false;
}

std::string CQzManagerDoc::TurnOnLingering() {
  const std::string user = Autostart::UserName();
  if (m_autostart.Linger(user) == LingerState::On) return "";
  return m_autostart.EnableLinger(user) ? LingerOnNotice(user) : LingerOffNotice(user);
}

// An instance's unit is named after its port: a new port is a new unit.
void CQzManagerDoc::MoveInstanceUnit(const ServiceInfo& old, int newPort) {
  const AutostartRow before = AutostartRow::Instance(old.folder, old.port);
  if (FindAuxServer(old.folder) != nullptr || newPort == old.port || !m_autostart.IsOn(before)) return;
  std::string whyNot;
  if (!m_autostart.TurnOff(before, &whyNot) ||
      !m_autostart.TurnOn(AutostartRow::Instance(old.folder, newPort), Places(), &whyNot))
    m_operator.Inform(old.folder + " cannot start with the computer on port " + std::to_string(newPort) + ": " +
                      whyNot);
}

}  // namespace zelko
