// The status refresh; see status_refresh.h.
#include "manager/core/status_refresh.h"

#include "manager/core/manager_waits.h"

namespace zelko {

StatusRefresh::StatusRefresh(Clock& clock, const std::function<bool(int)>& probe, const InstanceList& instances,
                             const AuxServerControl& servers, std::vector<Row>& rows)
    : m_clock(clock), m_probe(probe), m_instances(instances), m_servers(servers), m_rows(rows) {}

void StatusRefresh::Refresh() {
  // The plan copies the ports: a front end's wait may let other work run.
  // Each result is shown as soon as it is known, before the next wait.
  for (const StatusProbe& step : Plan()) Apply({step}, RunProbes({step}, m_probe, m_clock));
}

std::vector<StatusProbe> StatusRefresh::Plan() const {
  std::vector<StatusProbe> probes;
  for (const AuxServer* server : kAuxServers) {
    std::optional<size_t> row = m_servers.RowOf(*server);
    if (row && *row < m_rows.size() && !m_rows[*row].folder.empty() &&
        EqualsIgnoreCase(m_rows[*row].folder, server->programName))
      probes.push_back({AuxServerPort(*server), false, row});
  }
  for (const CServerEntry& entry : m_instances.entries()) probes.push_back({entry.port(), true, std::nullopt});
  return probes;
}

std::vector<bool> StatusRefresh::RunProbes(const std::vector<StatusProbe>& probes,
                                           const std::function<bool(int)>& probe, Clock& clock) {
  std::vector<bool> running;
  running.reserve(probes.size());
  for (const StatusProbe& step : probes) {
    if (step.waitFirst) clock.Sleep(waits::kRefreshPerInstance);
    running.push_back(probe(step.port));
  }
  return running;
}

void StatusRefresh::Apply(const std::vector<StatusProbe>& probes, const std::vector<bool>& running) {
  for (size_t i = 0; i < probes.size() && i < running.size(); ++i) {
    if (probes[i].serverRow) {
      SetRowStatus(m_rows, *probes[i].serverRow, running[i]);
      continue;
    }
    for (size_t row = 0; row < m_rows.size(); ++row)
      if (m_rows[row].PortNumber() == probes[i].port) SetRowStatus(m_rows, row, running[i]);
  }
}

}  // namespace zelko
