// StatusRefresh: the status column brought up to date by probing ports. The
// server rows are probed first (no wait), then every listed instance after
// a one-second wait of its own; each result sets the server's row, or every
// row that shows the instance's port.
//
// The refresh also comes in three steps, for a front end that keeps its
// window answering: Plan (UI thread) names the ports and the rows they set,
// RunProbes (any thread: it touches nothing but its arguments) waits and
// probes, Apply (UI thread) writes the results into the rows. Results are
// for the rows as they stood when the probes were planned.
//
// The rows, the instance list, the servers' rows and the port probe are the
// document's, lent by reference.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "manager/core/aux_server_control.h"
#include "manager/core/instance_list.h"
#include "manager/core/manager_rows.h"
#include "platform/clock.h"

namespace zelko {

struct StatusProbe {
  int port = 0;
  bool waitFirst = false;           // the one-second wait before an instance's probe
  std::optional<size_t> serverRow;  // the mail or chat row; else every row with this port
};

class StatusRefresh {
 public:
  StatusRefresh(Clock& clock, const std::function<bool(int)>& probe, const InstanceList& instances,
                const AuxServerControl& servers, std::vector<Row>& rows);

  // The three steps probe by probe, on the UI thread, with the given clock's
  // waits: each status is set before the next wait begins.
  void Refresh();

  std::vector<StatusProbe> Plan() const;
  static std::vector<bool> RunProbes(const std::vector<StatusProbe>& probes, const std::function<bool(int)>& probe,
                                     Clock& clock);
  void Apply(const std::vector<StatusProbe>& probes, const std::vector<bool>& running);

 private:
  Clock& m_clock;
  const std::function<bool(int)>& m_probe;
  const InstanceList& m_instances;
  const AuxServerControl& m_servers;
  std::vector<Row>& m_rows;
};

}  // namespace zelko
