// The document's creation, its first filling, and the commands on an
// entry; see qz_manager_doc.h. The work itself is the parts'.
#include "manager/core/qz_manager_doc.h"

#include "common/instance_registry.h"
#include "common/local_address.h"
#include "manager/core/manager_texts.h"
#include "manager/core/manager_waits.h"
#include "manager/core/working_folder.h"

namespace zelko {

// Members are built in declaration order, not list order: m_registryRoot comes before m_store, so
// profile.Root() is read before the profile is moved into the store.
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
  // Each new document records the current folder as the source folder, replacing whatever was
  // recorded before.
  m_store.WriteSourceFolder(CurrentFolder());
}

size_t CQzManagerDoc::InitialUpdate(bool showHint) {
  // The servers are handed to the list before the stored instances load, so any server rows stand
  // before every instance row.
  for (const AuxServer* server : kAuxServers) m_auxServers.AddEntry(*server);
  const size_t records = LoadStoredInstances(m_list, m_store, m_operator, m_probe);
  if (records == 0 && showHint) m_operator.Inform(std::string(texts::kEmptyStoreHint));
  return records;
}

StartOutcome CQzManagerDoc::Start(const CServerEntry* entry) {
  // The start reports are cleared first, even when nothing turns out to be selected.
  InstanceControl::ClearStartReports(CurrentFolder());
  // IndexOfEntry finds no place for a copy of an entry, so a copy counts as nothing selected, just
  // like null.
  const std::optional<size_t> index = entry != nullptr ? m_list.IndexOfEntry(*entry) : std::nullopt;
  if (!index) return StartOutcome::NothingSelected;
  if (const AuxServer* server = entry->server())
    return m_auxServers.Start(*server) ? StartOutcome::ServerStarted : StartOutcome::ServerNotStarted;
  const std::string folder = entry->folder();  // the entry may move while the start waits
  StartOutcome outcome = m_control.Start(folder, entry->port());
  // Only Started marks the row running, through the index taken before the start; other outcomes
  // leave the row's state as it was.
  if (outcome == StartOutcome::Started) m_list.SetState(*index, RunState::Running);
  return outcome;
}

void CQzManagerDoc::Stop(const CServerEntry* entry) {
  if (entry == nullptr || !m_list.IndexOfEntry(*entry)) return;
  if (const AuxServer* server = entry->server()) {
    m_auxServers.Stop(*server);
    return;
  }
  const std::string folder = entry->folder();
  m_control.Stop(folder, entry->port());
  // The wait goes through the clock, so a window keeps handling its events; only then are the
  // ports probed again.
  m_clock.Sleep(waits::kBeforeStopRefresh);
  RefreshStatus();
}

ServiceInfo CQzManagerDoc::InfoOf(const CServerEntry& entry) {
  return ServiceInfo{entry.folder(), entry.port(), entry.description()};
}

// The information change: the new port is checked for its range only (by
// the dialog).
void CQzManagerDoc::ChangeInfo(const CServerEntry* entry, const ServiceInfo& changed) {
  const std::optional<size_t> index = entry != nullptr ? m_list.IndexOfEntry(*entry) : std::nullopt;
  if (!index) return;
  // The old values are taken before the question and the stop, so the record looked for is the one
  // the store holds.
  const ServiceInfo old = InfoOf(*entry);
  if (m_operator.Ask(std::string(texts::kReallyChange), Buttons::YesNo) != Answer::Yes) return;
  Stop(m_list.At(*index));  // the change goes on whatever the stop did
  // When no slot holds exactly the old record nothing is written, and the result of the
  // replacement is not checked.
  m_store.ReplaceRecord(FormatRecord(old.folder, old.port, old.description),
                        FormatRecord(old.folder, changed.port, changed.description));
  // This entry only. A server's entry takes the port too, which its probes,
  // start and unit use from now on.
  if (const CServerEntry* now = m_list.At(*index)) {
    // Read before Update, from the entry as it stood after the stop.
    const bool instance = now->isInstance();
    m_list.Update(*index, changed.port, changed.description);
    if (instance) MoveInstanceUnit(old, changed.port);
  }
  if (m_operator.Ask(std::string(texts::kStartServer), Buttons::YesNo) == Answer::Yes) Start(m_list.At(*index));
}

RemoveOutcome CQzManagerDoc::RemovePort(const CServerEntry* entry) {
  const std::optional<size_t> index = entry != nullptr ? m_list.IndexOfEntry(*entry) : std::nullopt;
  std::optional<AutostartRow> unit;
  // The unit is worked out before the removal, while the entry still exists; after it the entry is
  // gone.
  if (index) unit = AutostartRowOf(*entry);
  RemoveOutcome outcome = m_installer.RemovePort(index);
  if (outcome == RemoveOutcome::Removed) {
    std::string whyNot;
    // The unit is turned off only after a successful removal; if that fails the operator is told,
    // but the outcome stays Removed.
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
  // The mail and chat ports start empty and stay so for a server at its default port or absent
  // from the list.
  UnitPlaces places{CurrentFolder(), m_store.BaseFolder(), m_registryRoot, std::nullopt, std::nullopt};
  // The servers' units take their entries' ports, named when not the default.
  for (const AuxServer* server : kAuxServers) {
    std::optional<size_t> index = m_list.IndexOf(*server);
    if (!index || m_list.At(*index)->port() == server->defaultPort) continue;
    (server == &kMailServer ? places.mailPort : places.chatPort) = m_list.At(*index)->port();
  }
  return places;
}

bool CQzManagerDoc::IsAutostartOn(const CServerEntry& entry) const { return m_autostart.IsOn(AutostartRowOf(entry)); }

bool CQzManagerDoc::SetAutostart(const CServerEntry& entry, bool on) {
  // Without a systemd user instance nothing is changed and the reason is shown.
  if (std::optional<std::string> missing = m_autostart.MissingUserInstance()) {
    m_operator.Inform(*missing);
    return false;
  }
  const AutostartRow unit = AutostartRowOf(entry);
  std::string whyNot;
  if (on ? m_autostart.TurnOn(unit, Places(), &whyNot) : m_autostart.TurnOff(unit, &whyNot)) return true;
  // For example, turning on "www" that fails shows "www cannot start with the computer: " followed
  // by the reason.
  m_operator.Inform(entry.folder() + (on ? " cannot start with the computer: " : " still starts with the computer: ") +
                    whyNot);
  return false;
}

std::string CQzManagerDoc::TurnOnLingering() {
  const std::string user = Autostart::UserName();
  // No change and no text when lingering is already on; otherwise the notice tells whether
  // enabling it worked.
  if (m_autostart.Linger(user) == LingerState::On) return "";
  return m_autostart.EnableLinger(user) ? LingerOnNotice(user) : LingerOffNotice(user);
}

// An instance's unit is named after its port: a new port is a new unit.
void CQzManagerDoc::MoveInstanceUnit(const ServiceInfo& old, int newPort) {
  const AutostartRow before = AutostartRow::Instance(old.folder, old.port);
  // Nothing to move when the port is the same or the old unit was not on.
  if (newPort == old.port || !m_autostart.IsOn(before)) return;
  std::string whyNot;
  // The old unit is turned off before the new one is turned on; if turning off fails, no new unit
  // is tried and whyNot holds that failure's reason.
  if (!m_autostart.TurnOff(before, &whyNot) ||
      !m_autostart.TurnOn(AutostartRow::Instance(old.folder, newPort), Places(), &whyNot))
    m_operator.Inform(old.folder + " cannot start with the computer on port " + std::to_string(newPort) + ": " +
                      whyNot);
}

}  // namespace zelko
