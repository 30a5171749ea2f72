// AuxServerControl: the mail and chat servers as the manager runs them. Each
// gets a row when its program lies in the base folder; it is started on its
// entry's port (given in its variable, ZELKOMAIL_PORT or ZELKOCHAT_PORT)
// directly (no launcher) with its id kept in a pid file of the manager's own
// beside the program, recognised as running by its port, and stopped by
// ending that process. A pid file is trusted only while its id still runs
// the server's program.
//
// A server whose row starts with the computer is started and stopped through
// its systemd unit instead (autostart.h), which runs the same program with
// the same pid file and standard error file.
//
// It keeps the process id of each server; the list (where each server's
// entry holds its state), the store, the port probe and the units are the
// document's, lent by reference.
// UI thread only. Failures are told to the operator and returned as false.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "manager/core/autostart.h"
#include "manager/core/aux_server.h"
#include "manager/core/manager_list.h"
#include "manager/core/operator.h"
#include "manager/core/server_list_store.h"
#include "platform/clock.h"

namespace zelko {

class AuxServerControl {
 public:
  // Without `units`, nothing goes through systemd.
  AuxServerControl(Operator& op, Clock& clock, const std::function<bool(int)>& probe, const ServerListStore& store,
                   ManagerList& list, Autostart* units = nullptr);

  // Appends the server's entry when its program is present; a server that
  // answers without a pid file naming it is reported (it must be stopped by
  // hand).
  void AddEntry(const AuxServer& server);
  // Takes the id from the server's pid file while it runs the server's
  // program; nothing otherwise.
  std::optional<pid_t> Attach(const AuxServer& server);
  // Starts the server (through its unit when it starts with the computer)
  // and watches its first seconds; false (the operator told why, but for a
  // missing program or a taken port) when it could not be started or ended
  // before its port answered. Sets its entry running.
  bool Start(const AuxServer& server);
  // Stops the server's unit when it has one, then ends the kept process
  // when the port still answers; false (told) when no kept id runs the
  // server's program.
  bool Stop(const AuxServer& server);

  std::optional<pid_t> ProcessOf(const AuxServer& server) const { return m_process[server.index]; }
  // "<base folder>/zelkomail" and the pid file beside it.
  std::string ProgramPath(const AuxServer& server) const;
  std::string PidPath(const AuxServer& server) const;
  // "<base folder>/zelkomail.stderr": what the server last wrote on standard error.
  std::string ErrorPath(const AuxServer& server) const;

 private:
  // The port of the server's entry (read once when the entry was made); the
  // port of its setting when it has none.
  int PortOf(const AuxServer& server) const;
  std::optional<pid_t> Spawn(const AuxServer& server);
  bool StartUnit(const AuxServer& server);
  bool WatchStart(const AuxServer& server, pid_t pid);
  void SetState(const AuxServer& server, RunState state);

  Operator& m_operator;
  Clock& m_clock;
  const std::function<bool(int)>& m_probe;
  const ServerListStore& m_store;
  ManagerList& m_list;
  Autostart* m_units;
  std::optional<pid_t> m_process[2];
};

}  // namespace zelko
