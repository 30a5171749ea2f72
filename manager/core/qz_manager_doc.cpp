// The document's creation, its rows and the status refresh; see
// qz_manager_doc.h. Start and stop, the servers, install, remove and the
// information change live in files of their own.
#include "manager/core/qz_manager_doc.h"

#include <unistd.h>

#include <climits>

#include "common/local_address.h"
#include "manager/core/manager_texts.h"
#include "manager/core/manager_waits.h"

namespace zelko {

std::string CurrentFolder() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return "";
  return buffer;
}

std::string FormatText(std::string_view format, int number) {
  std::string text(format);
  std::string::size_type at = text.find("%d");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(number));
  return text;
}

std::string FormatText(std::string_view format, std::string_view value, int number) {
  std::string text(format);
  std::string::size_type at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, value);
  at = text.find("%d", at == std::string::npos ? 0 : at + value.size());
  if (at != std::string::npos) text.replace(at, 2, std::to_string(number));
  return text;
}

CQzManagerDoc::CQzManagerDoc(ProfileStore profile, Operator& op, Clock& clock)
    : m_operator(op), m_clock(clock), m_store(std::move(profile), op), m_probe(IsPortAlive) {
  m_store.InitializeSlots();
  m_store.WriteSourceFolder(CurrentFolder());
}

size_t CQzManagerDoc::InitialUpdate(bool showHint) {
  for (const AuxServer* server : kAuxServers) AddAuxRow(*server);
  std::vector<InstanceRecord> records = m_store.ReadSlots();
  for (const InstanceRecord& record : records) AddInstance(record.folder, record.port, record.description, false);
  if (records.empty() && showHint) m_operator.Inform(std::string(texts::kEmptyStoreHint));
  return records.size();
}

const Row* CQzManagerDoc::SelectedRow() const {
  if (!m_selection.focused || *m_selection.focused >= m_rows.size()) return nullptr;
  return &m_rows[*m_selection.focused];
}

size_t CQzManagerDoc::InsertRow(std::string_view name, std::string_view description, int port, bool running,
                                RowIcon icon) {
  Row row;
  row.folder = name;
  row.port = PortText(port);
  row.status = running ? kRunningText : kStopText;
  row.description = description;
  row.icon = icon;
  m_rows.push_back(std::move(row));
  return m_rows.size() - 1;
}

bool CQzManagerDoc::AddInstance(std::string_view folder, int port, std::string_view description, bool store) {
  bool running = Probe(port);
  if (!m_instances.empty() && !m_instances.IsPortFree(port, m_operator)) return false;
  InsertRow(folder, description, port, running, RowIcon::Instance);
  m_instances.Append(CServerEntry(std::string(folder), port, std::string(description)));
  if (!store) return true;
  return m_store.AppendRecord(folder, port, description) == AppendResult::Stored;
}

void CQzManagerDoc::SetStatus(size_t row, bool running) {
  if (row < m_rows.size()) m_rows[row].status = running ? kRunningText : kStopText;
}

void CQzManagerDoc::RefreshStatus() {
  for (const AuxServer* server : kAuxServers) {
    std::optional<size_t> row = m_auxRow[server->index];
    if (row && *row < m_rows.size() && !m_rows[*row].folder.empty() &&
        EqualsIgnoreCase(m_rows[*row].folder, server->programName))
      SetStatus(*row, Probe(AuxServerPort(*server)));
  }
  // The entries are copied: a front end's wait may let other work run.
  std::vector<CServerEntry> entries = m_instances.entries();
  for (const CServerEntry& entry : entries) {
    Wait(waits::kRefreshPerInstance);
    bool running = Probe(entry.port());
    for (size_t row = 0; row < m_rows.size(); ++row)
      if (m_rows[row].PortNumber() == entry.port()) SetStatus(row, running);
  }
}

std::string CQzManagerDoc::BaseFolder() const {
  std::string source = m_store.ReadSourceFolder();
  if (EqualsIgnoreCase(source, kFirstMarker)) return CurrentFolder();
  return source;
}

}  // namespace zelko
