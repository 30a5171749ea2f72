// The status refresh split into plan, probes and results; see
// qz_manager_doc.h. The plan follows RefreshStatus: the server rows first
// (no wait), then every listed instance after its one-second wait.
#include "manager/core/manager_waits.h"
#include "manager/core/qz_manager_doc.h"

namespace zelko {

std::vector<CQzManagerDoc::StatusProbe> CQzManagerDoc::PlanStatusProbes() const {
  std::vector<StatusProbe> probes;
  for (const AuxServer* server : kAuxServers) {
    std::optional<size_t> row = m_auxRow[server->index];
    if (row && *row < m_rows.size() && !m_rows[*row].folder.empty() &&
        EqualsIgnoreCase(m_rows[*row].folder, server->programName))
      probes.push_back({AuxServerPort(*server), false, row});
  }
  for (const CServerEntry& entry : m_instances.entries()) probes.push_back({entry.port(), true, std::nullopt});
  return probes;
}

std::vector<bool> CQzManagerDoc::RunStatusProbes(const std::vector<StatusProbe>& probes,
                                                 const std::function<bool(int)>& probe, Clock& clock) {
  std::vector<bool> running;
  running.reserve(probes.size());
  for (const StatusProbe& step : probes) {
    if (step.waitFirst) clock.Sleep(waits::kRefreshPerInstance);
    running.push_back(probe(step.port));
  }
  return running;
}

void CQzManagerDoc::ApplyStatusProbes(const std::vector<StatusProbe>& probes, const std::vector<bool>& running) {
  for (size_t i = 0; i < probes.size() && i < running.size(); ++i) {
    if (probes[i].serverRow) {
      SetStatus(*probes[i].serverRow, running[i]);
      continue;
    }
    for (size_t row = 0; row < m_rows.size(); ++row)
      if (m_rows[row].PortNumber() == probes[i].port) SetStatus(row, running[i]);
  }
}

}  // namespace zelko
