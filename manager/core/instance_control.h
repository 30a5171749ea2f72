// InstanceControl: starting and stopping an instance's web server.
//
// A start runs the launcher detached, with the manager's working folder as
// the folder of its start report, then watches that report and the port. A
// stop has three steps: the stop request written into the instance's data
// folder and waited for until the web server takes it (asking the operator
// when it does not), then the parent process the pid file names, then each
// child process. A pid file left from an earlier run may name an id another
// program has since: only processes of the launcher's program are ended.
//
// An instance whose row starts with the computer is launched through its
// systemd unit instead (autostart.h), which runs the same command line; a
// stop first stops the instance's unit, when it has one.
//
// It keeps nothing of its own: the store (for the source folder), the port
// probe and the units are the document's, lent by reference, and the rows
// are left to the caller. UI thread only. Every failure is told to the operator here;
// the results are for the callers that go on.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "manager/core/autostart.h"
#include "manager/core/operator.h"
#include "manager/core/server_list_store.h"
#include "platform/clock.h"

namespace zelko {

// What a Start did, for front ends that say more than the messages.
enum class StartOutcome {
  NothingSelected,
  Started,     // the start report or the port said so
  NotStarted,  // launch failed, error.log, or no sign within the probes
  PortTaken,   // something already answered on the instance's port
  ServerStarted,
  ServerNotStarted,  // the mail or chat server (a taken port says nothing)
};

class InstanceControl {
 public:
  // Without `units`, nothing goes through systemd.
  InstanceControl(Operator& op, Clock& clock, const std::function<bool(int)>& probe, const ServerListStore& store,
                  Autostart* units = nullptr);

  // Deletes the start reports of an earlier start from the working folder;
  // a start clears them before anything else.
  static void ClearStartReports(const std::string& workingFolder);

  // Starts the instance unless its port answers already (PortTaken, told),
  // then waits for its start report. Started, PortTaken or NotStarted; a
  // unit whose instance did not start is stopped again.
  StartOutcome Start(std::string_view folder, int port);
  // Runs the launcher (or starts the unit) for the instance after deleting a
  // stop request left in its folder; false (told, where the launch result
  // has a message) when it could not be run.
  bool Launch(std::string_view folder, int port);
  // The wait after a launch, at most 20 probes of the port 10 ms apart: an
  // "error.log" in the working folder is shown and deleted (false); a
  // "success.log" is deleted (true); an answering port is a start (true);
  // after the last probe without either, "Can't Starting Zelko Service"
  // (false).
  bool WaitForStartReport(const std::string& workingFolder, int port);

  // The instance's unit stopped, then the three steps of a stop, each only
  // after the one before succeeded; true at once when the port does not
  // answer.
  bool Stop(std::string_view folder, int port);
  // Writes "data/system.end" (never through a link), waits 1.01 seconds,
  // then polls every second until the web server has taken it; every ten polls
  // the operator may retry, cancel (false) or force the stop (true).
  bool RequestStop(std::string_view folder);
  // Ends the process "data/parent.pid" names, once more after a second when
  // the first attempt fails; false (told) when there is no id or it could
  // not be ended.
  bool StopParentProcess(std::string_view folder);
  // Ends every process "data/child.pid" names, up to its first empty line;
  // each one that cannot be ended is told. False (told) without the file.
  bool StopChildProcesses(std::string_view folder);

 private:
  bool WaitUntilStopTaken(const std::string& stopRequest);
  bool ThroughUnit(std::string_view folder, int port) const;

  Operator& m_operator;
  Clock& m_clock;
  const std::function<bool(int)>& m_probe;
  const ServerListStore& m_store;
  Autostart* m_units;
};

}  // namespace zelko
