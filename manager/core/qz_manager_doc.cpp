// The document's creation, its first filling, and the commands on the
// selected row; see qz_manager_doc.h. The work itself is the parts'.
#include "manager/core/qz_manager_doc.h"

#include <cstdlib>

#include "common/chat_port.h"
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
      m_auxServers(op, clock, m_probe, m_store, m_list, &m_autostart),
      m_control(op, clock, m_probe, m_store, &m_autostart),
      m_status(clock, m_probe, m_list),
      m_installer(op, clock, m_probe, m_store, m_list, m_control, m_status) {
  m_store.InitializeSlots();
  m_store.WriteSourceFolder(CurrentFolder());
}

size_t CQzManagerDoc::InitialUpdate(bool showHint) {
  for (const AuxServer* server : kAuxServers) m_auxServers.AddEntry(*server);
  const size_t records = LoadStoredInstances(m_list, m_store, m_operator, m_probe);
  if (records == 0 && showHint) m_operator.Inform(std::string(texts::kEmptyStoreHint));
  return records;
}

const CServerEntry* CQzManagerDoc::SelectedEntry() const {
  return m_selection.focused ? m_list.At(*m_selection.focused) : nullptr;
}

StartOutcome CQzManagerDoc::StartInstance() {
  InstanceControl::ClearStartReports(CurrentFolder());
  const CServerEntry* selected = SelectedEntry();
  if (selected == nullptr) return StartOutcome::NothingSelected;
  const size_t index = *m_selection.focused;
  if (const AuxServer* server = selected->server())
    return m_auxServers.Start(*server) ? StartOutcome::ServerStarted : StartOutcome::ServerNotStarted;
  const std::string folder = selected->folder();  // the entry may move while the start waits
  StartOutcome outcome = m_control.Start(folder, selected->port());
  if (outcome == StartOutcome::Started) m_list.SetState(index, RunState::Running);
  return outcome;
}

void CQzManagerDoc::StopSelected() {
  const CServerEntry* selected = SelectedEntry();
  if (selected == nullptr) return;
  if (const AuxServer* server = selected->server()) {
    m_auxServers.Stop(*server);
    return;
  }
  const std::string folder = selected->folder();
  m_control.Stop(folder, selected->port());
  m_clock.Sleep(waits::kBeforeStopRefresh);
  RefreshStatus();
}

// The information change: the new port is checked for its range only (by
// the dialog).
std::optional<ServiceInfo> CQzManagerDoc::SelectedServiceInfo() const {
  const CServerEntry* selected = SelectedEntry();
  if (selected == nullptr) return std::nullopt;
  return ServiceInfo{selected->folder(), selected->port(), selected->description()};
}

void CQzManagerDoc::ChangeServiceInfo(const ServiceInfo& changed) {
  std::optional<ServiceInfo> old = SelectedServiceInfo();
  if (!old) return;
  if (m_operator.Ask(std::string(texts::kReallyChange), Buttons::YesNo) != Answer::Yes) return;
  StopSelected();  // the change goes on whatever the stop did
  m_store.ReplaceRecord(FormatRecord(old->folder, old->port, old->description),
                        FormatRecord(old->folder, changed.port, changed.description));
  // The selected entry only. A server's only shows the change: its program
  // keeps the port of its setting, which the probes and its start use.
  if (const CServerEntry* entry = SelectedEntry()) {
    const bool instance = entry->isInstance();
    m_list.Update(*m_selection.focused, changed.port, changed.description);
    if (instance) MoveInstanceUnit(*old, changed.port);
  }
  if (m_operator.Ask(std::string(texts::kStartServer), Buttons::YesNo) == Answer::Yes) StartInstance();
}

RemoveOutcome CQzManagerDoc::RemovePort() {
  std::optional<AutostartRow> unit;
  if (const CServerEntry* selected = SelectedEntry()) unit = AutostartRowOf(*selected);
  RemoveOutcome outcome = m_installer.RemovePort(m_selection.focused);
  if (outcome == RemoveOutcome::Removed) {
    m_selection = Selection::None();
    std::string whyNot;
    if (unit && !m_autostart.TurnOff(*unit, &whyNot)) m_operator.Inform(whyNot);
  }
  return outcome;
}

// --- starting with the computer ------------------------------------------------

AutostartRow CQzManagerDoc::AutostartRowOf(const CServerEntry& entry) {
  if (const AuxServer* server = entry.server()) return AutostartRow::Server(*server);
  return AutostartRow::Instance(entry.folder(), entry.port());
}

UnitPlaces CQzManagerDoc::Places() const {
  UnitPlaces places{CurrentFolder(), m_store.BaseFolder(), m_registryRoot, std::nullopt, std::nullopt};
  // The servers' rows follow their port variables; so do their units.
  if (std::getenv(kMailPortVariable) != nullptr) places.mailPort = MailPortFromEnvironment();
  if (std::getenv(kChatPortVariable) != nullptr) places.chatPort = ChatPortFromEnvironment();
  return places;
}

bool CQzManagerDoc::IsAutostartOn(size_t row) const {
  const CServerEntry* entry = m_list.At(row);
  return entry != nullptr && m_autostart.IsOn(AutostartRowOf(*entry));
}

bool CQzManagerDoc::SetAutostart(size_t row, bool on) {
  const CServerEntry* entry = m_list.At(row);
  if (entry == nullptr) return false;
  if (std::optional<std::string> missing = m_autostart.MissingUserInstance()) {
    m_operator.Inform(*missing);
    return false;
  }
  const AutostartRow unit = AutostartRowOf(*entry);
  std::string whyNot;
  if (on ? m_autostart.TurnOn(unit, Places(), &whyNot) : m_autostart.TurnOff(unit, &whyNot)) return true;
  m_operator.Inform(entry->folder() + (on ? " cannot start with the computer: " : " still starts with the computer: ") +
                    whyNot);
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
  if (newPort == old.port || !m_autostart.IsOn(before)) return;
  std::string whyNot;
  if (!m_autostart.TurnOff(before, &whyNot) ||
      !m_autostart.TurnOn(AutostartRow::Instance(old.folder, newPort), Places(), &whyNot))
    m_operator.Inform(old.folder + " cannot start with the computer on port " + std::to_string(newPort) + ": " +
                      whyNot);
}

}  // namespace zelko
