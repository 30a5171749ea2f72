// The status refresh; see status_refresh.h.
#include "manager/core/status_refresh.h"

#include "manager/core/manager_waits.h"

namespace zelko {

StatusRefresh::StatusRefresh(Clock& clock, const std::function<bool(int)>& probe, ManagerList& list)
    : m_clock(clock), m_probe(probe), m_list(list) {}

void StatusRefresh::Refresh() {
  // The plan copies the ports: a front end's wait may let other work run.
  // Each result is shown as soon as it is known, before the next wait.
  for (const StatusProbe& step : Plan()) Apply({step}, RunProbes({step}, m_probe, m_clock));
}

std::vector<StatusProbe> StatusRefresh::Plan() const {
  std::vector<StatusProbe> probes;
  for (const AuxServer* server : kAuxServers) {
    if (std::optional<size_t> index = m_list.IndexOf(*server))
      probes.push_back({m_list.At(*index)->port(), false, server});
  }
  for (const CServerEntry& entry : m_list.entries())
    if (entry.isInstance()) probes.push_back({entry.port(), true, nullptr});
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
    const RunState state = running[i] ? RunState::Running : RunState::Stop;
    if (probes[i].server == nullptr) {
      m_list.SetStateOfPort(probes[i].port, state);
    } else if (std::optional<size_t> index = m_list.IndexOf(*probes[i].server)) {
      m_list.SetState(*index, state);
    }
  }
}

}  // namespace zelko
