// StatusRefresh: the list's states brought up to date by probing ports. The
// servers' entries are probed first (no wait), then every listed instance
// after a one-second wait of its own; each result sets the server's entry,
// or every entry on the instance's port (the chat server's too, when an
// instance shares its port).
//
// The refresh also comes in three steps, for a front end that keeps its
// window answering: Plan (UI thread) names the ports and what they set,
// RunProbes (any thread: it touches nothing but its arguments) waits and
// probes, Apply (UI thread) writes the results into the list. Results are
// for the ports as they stood when the probes were planned.
//
// The list and the port probe are the document's, lent by reference.
#pragma once

#include <functional>
#include <vector>

#include "manager/core/aux_server.h"
#include "manager/core/manager_list.h"
#include "platform/clock.h"

namespace zelko {

struct StatusProbe {
  int port = 0;
  bool waitFirst = false;             // the one-second wait before an instance's probe
  const AuxServer* server = nullptr;  // the mail or chat server; else every entry on this port
};

class StatusRefresh {
 public:
  StatusRefresh(Clock& clock, const std::function<bool(int)>& probe, ManagerList& list);

  // The three steps probe by probe, on the UI thread, with the given clock's
  // waits: each state is set before the next wait begins.
  void Refresh();

  std::vector<StatusProbe> Plan() const;
  static std::vector<bool> RunProbes(const std::vector<StatusProbe>& probes, const std::function<bool(int)>& probe,
                                     Clock& clock);
  void Apply(const std::vector<StatusProbe>& probes, const std::vector<bool>& running);

 private:
  Clock& m_clock;
  const std::function<bool(int)>& m_probe;
  ManagerList& m_list;
};

}  // namespace zelko
