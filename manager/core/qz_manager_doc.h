// CQzManagerDoc: the manager without its window. It owns the instance store,
// the in-memory instance list, the rows of the list with the selected row,
// and the process ids of the mail and chat servers, and it carries every
// command the window offers: start, stop, information change, install and
// remove, plus the status refresh.
//
// A front end (the Qt window, qzctl) supplies two things:
//   - an Operator: every message and question goes through it, with the exact
//     texts of manager_texts.h;
//   - a Clock: every wait of an operation is clock.Sleep(...) with the named
//     durations of manager_waits.h, so a window can keep handling its events
//     while it waits, and tests need not wait at all.
// It draws Rows(), keeps the selection with SetSelection() and asks
// CommandEnabled() (manager_rows.h) before offering a command.
//
// Commands and their operations: Start StartInstance(), Stop StopSelected(),
// Info SelectedServiceInfo() to fill the dialog then ChangeServiceInfo(),
// Remove port RemovePort(), Refresh RefreshStatus() (also the 5-second
// timer), Add new port: Browse... BrowsePath(), Ping Ping(), Install
// PrepareInstall(); when it gives a job, the progress dialog opens, one
// second later runs ExtractPackage(job), then FinishExtraction(job, result)
// and, when that is true, CompleteInstall(job). Install() is that sequence
// for front ends without a dialog.
//
// Everything runs on the caller's (UI) thread, one operation at a time: a
// window whose waits keep handling events must not start a second command
// while one is waiting (the status timer's RefreshStatus only sets status
// texts and may run). The only part that may run on another thread is
// ExtractPackage.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/core/aux_server.h"
#include "manager/core/instance_list.h"
#include "manager/core/manager_rows.h"
#include "manager/core/operator.h"
#include "manager/core/server_list_store.h"
#include "platform/clock.h"
#include "platform/profile_store.h"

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

enum class RemoveOutcome { NothingSelected, Declined, Removed, Failed };

// The fields of the information dialog.
struct ServiceInfo {
  std::string folder;
  int port = 0;
  std::string description;
};

// One install after its checks passed: the package and where it goes.
struct InstallJob {
  std::string packagePath;
  std::string target;
  int port = 0;
  std::string description;
};

class CQzManagerDoc {
 public:
  // The document's creation: the store's free slots are made when there are
  // none yet, and the current folder is recorded as the source folder.
  CQzManagerDoc(ProfileStore profile, Operator& op, Clock& clock = CurrentClock());

  // The port probe (IsPortAlive by default); tests may replace it.
  void SetPortProbe(std::function<bool(int)> probe) { m_probe = std::move(probe); }

  // The list's first filling: the mail and chat server rows (when their
  // programs are present), then every stored instance. Shows the empty-store
  // hint when the store handed out no record and `showHint` is set. Returns
  // the number of stored records.
  size_t InitialUpdate(bool showHint = true);

  // --- rows and selection ---------------------------------------------------
  const std::vector<Row>& Rows() const { return m_rows; }
  const InstanceList& Instances() const { return m_instances; }
  ServerListStore& Store() { return m_store; }
  Operator& op() { return m_operator; }

  void SetSelection(Selection selection) { m_selection = selection; }
  const Selection& GetSelection() const { return m_selection; }
  // The selected row (selected and focused), or null.
  const Row* SelectedRow() const;
  bool IsEnabled(Command command) const { return CommandEnabled(command, m_rows, m_selection); }

  // Appends a row; returns its index.
  size_t InsertRow(std::string_view name, std::string_view description, int port, bool running, RowIcon icon);
  // Lists one instance (row and entry) and, when `store` is set, stores its
  // record. False when its port is listed already or the record was not
  // stored (the row stays then).
  bool AddInstance(std::string_view folder, int port, std::string_view description, bool store);
  // Probes the server ports, then each instance's port after a one-second
  // wait, and sets the status texts.
  void RefreshStatus();

  // The same refresh in three steps, for a front end that keeps its window
  // answering: the ports to probe and which rows they set (UI thread), the
  // waits and probes themselves (any thread: no document state is touched),
  // and the results written into the rows (UI thread). Results are for the
  // rows as they stood when the probes were planned.
  struct StatusProbe {
    int port = 0;
    bool waitFirst = false;           // the one-second wait before an instance's probe
    std::optional<size_t> serverRow;  // the mail or chat row; else every row with this port
  };
  std::vector<StatusProbe> PlanStatusProbes() const;
  std::function<bool(int)> PortProbe() const { return m_probe; }
  static std::vector<bool> RunStatusProbes(const std::vector<StatusProbe>& probes,
                                           const std::function<bool(int)>& probe, Clock& clock);
  void ApplyStatusProbes(const std::vector<StatusProbe>& probes, const std::vector<bool>& running);

  // --- instances: start and stop -------------------------------------------
  StartOutcome StartInstance();  // command Start, on the selected row
  void StopSelected();           // command Stop, on the selected row
  bool LaunchInstance(std::string_view folder, int port);
  bool StopInstance(std::string_view folder, int port);
  void KillChildProcess(pid_t pid);

  // --- mail and chat servers -------------------------------------------------
  void AddAuxRow(const AuxServer& server);
  std::optional<pid_t> AttachAuxServer(const AuxServer& server);
  // Starts the server and watches its first seconds; false (the operator
  // told why) when it could not be started or ended before its port answered.
  bool StartAuxServer(const AuxServer& server, size_t row);
  bool StopAuxServer(const AuxServer& server);
  std::optional<size_t> AuxRow(const AuxServer& server) const { return m_auxRow[server.index]; }
  std::optional<pid_t> AuxProcess(const AuxServer& server) const { return m_auxProcess[server.index]; }
  // "<base folder>/zelkomail" and the pid file beside it.
  std::string AuxProgramPath(const AuxServer& server) const;
  std::string AuxPidPath(const AuxServer& server) const;
  // "<base folder>/zelkomail.stderr": what the server last wrote on standard error.
  std::string AuxErrorPath(const AuxServer& server) const;

  // --- information change ---------------------------------------------------
  // The dialog's fields for the selected row, or nothing without one.
  std::optional<ServiceInfo> SelectedServiceInfo() const;
  // After the dialog ended with OK: asks, stops, rewrites record, entry and
  // row, and offers to start again. `changed.folder` is not used.
  void ChangeServiceInfo(const ServiceInfo& changed);

  // --- install ----------------------------------------------------------------
  // "<folder>/zelko<port>" for a folder chosen with Browse... (one "/" taken
  // from its end first).
  static std::string BrowsePath(std::string_view chosenFolder, int port);
  // Ping: tells whether something answers on the port.
  void Ping(int port);
  // Install's checks (port probe, listed folder or port, package present,
  // and the refusal of an empty path or a folder that holds files). Nothing
  // when refused; the messages have been shown.
  std::optional<InstallJob> PrepareInstall(std::string_view path, int port, std::string_view description);
  // The unpacking itself; no message, no document state: may run off the UI
  // thread while a progress dialog is shown.
  static bool ExtractPackage(const InstallJob& job);
  // After the unpacking: the success message, or the failure message and the
  // target folder removed. Returns `extracted`.
  bool FinishExtraction(const InstallJob& job, bool extracted);
  // Registers the installed instance (row, entry and record).
  bool CompleteInstall(const InstallJob& job);
  // The whole install for front ends without a progress dialog: checks, the
  // one-second pause, unpacking, messages, registration.
  bool Install(std::string_view path, int port, std::string_view description);

  // --- remove -----------------------------------------------------------------
  RemoveOutcome RemovePort();  // command Remove port: two questions, then RemoveInstance
  bool RemoveInstance();

  // The source folder as recorded, or the current folder when it reads "FIRST".
  std::string BaseFolder() const;

 private:
  void SetStatus(size_t row, bool running);
  bool Probe(int port) const { return m_probe(port); }
  void Wait(std::chrono::milliseconds duration) { m_clock.Sleep(duration); }
  bool TerminateInstanceProcess(pid_t pid) const;
  bool PollStopRequest(const std::string& stopRequest);
  bool WatchAuxStart(const AuxServer& server, pid_t pid);

  Operator& m_operator;
  Clock& m_clock;
  ServerListStore m_store;
  InstanceList m_instances;
  std::vector<Row> m_rows;
  Selection m_selection;
  std::optional<pid_t> m_auxProcess[2];
  std::optional<size_t> m_auxRow[2];
  std::function<bool(int)> m_probe;
};

// The manager's current working folder ("" when it cannot be read).
std::string CurrentFolder();

// Formats with one "%d" or one "%s" (and a following "%d") filled in.
std::string FormatText(std::string_view format, int number);
std::string FormatText(std::string_view format, std::string_view text, int number = 0);

}  // namespace zelko
