// CQzManagerDoc: the manager without its window. It owns the instance store,
// the list of typed entries (the servers and the instances, with their
// states; manager_list.h), and the parts that carry
// the work on them:
//   - AuxServers(): the mail and chat servers (aux_server_control.h);
//   - Control(): an instance's start and stop (instance_control.h);
//   - Status(): the status refresh, also in steps (status_refresh.h);
//   - Installer(): listing, install and remove (instance_installer.h);
//   - Units(): the rows' systemd user units, which start them with the
//     computer (autostart.h); the start and stop of a row that has one go
//     through it, and an instance's unit follows its port and its removal.
// The parts get the operator, the clock, the port probe, the store and the
// list by reference; the document itself runs the commands on an entry and
// hands each to its part. Each command takes the entry it acts on (one of
// List().entries()); the document keeps no selection: a front end turns its
// own (the window's selected row, the row qzctl's words name) into an entry,
// and asks EntryAllows / CommandEnabled (manager_rows.h) before offering a
// command.
//
// A front end (the Qt window, qzctl) supplies two things:
//   - an Operator: every message and question goes through it, with the exact
//     texts of manager_texts.h;
//   - a Clock: every wait of an operation is clock.Sleep(...) with the named
//     durations of manager_waits.h, so a window can keep handling its events
//     while it waits, and tests need not wait at all.
// It shows List() (its rows derived by ShowRow, manager_rows.h; an observer
// hears of each change).
//
// Commands and their operations: Start Start(), Stop Stop(), Info InfoOf()
// to fill the dialog then ChangeInfo(), Remove port RemovePort(), "Start with
// the computer" SetAutostart(), Refresh RefreshStatus() (also the 5-second
// timer, there in steps through Status()), Add new port: the Installer()'s
// BrowsePath() for Browse..., Ping(), and PrepareInstall() for Install; when
// that gives a job, the progress dialog opens, one second later runs
// ExtractPackage(job), then FinishExtraction(job, result) and, when that is
// true, CompleteInstall(job). Install() is that sequence for front ends
// without a dialog.
//
// Everything runs on the caller's (UI) thread, one operation at a time: a
// window whose waits keep handling events must not start a second command
// while one is waiting (the status timer's refresh only sets status texts
// and may run). The only parts that may run on another thread are
// StatusRefresh::RunProbes and InstanceInstaller::ExtractPackage.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "manager/core/autostart.h"
#include "manager/core/aux_server_control.h"
#include "manager/core/instance_control.h"
#include "manager/core/instance_installer.h"
#include "manager/core/manager_list.h"
#include "manager/core/manager_rows.h"
#include "manager/core/operator.h"
#include "manager/core/server_list_store.h"
#include "manager/core/status_refresh.h"
#include "platform/clock.h"
#include "platform/profile_store.h"

namespace zelko {

// The fields of the information dialog.
struct ServiceInfo {
  std::string folder;
  int port = 0;
  std::string description;
};

class CQzManagerDoc {
 public:
  // The document's creation: the store's free slots are made when there are
  // none yet, and the current folder is recorded as the source folder.
  CQzManagerDoc(ProfileStore profile, Operator& op, Clock& clock);
  // The parts hold references into the document: it stays where it was made.
  CQzManagerDoc(const CQzManagerDoc&) = delete;
  CQzManagerDoc& operator=(const CQzManagerDoc&) = delete;

  // The port probe (IsPortAlive by default); tests may replace it.
  void SetPortProbe(std::function<bool(int)> probe) { m_probe = std::move(probe); }
  const std::function<bool(int)>& PortProbe() const { return m_probe; }

  // The list's first filling: the mail and chat server rows (when their
  // programs are present), then every stored instance. Shows the empty-store
  // hint when the store handed out no record and `showHint` is set. Returns
  // the number of stored records.
  size_t InitialUpdate(bool showHint = true);

  // --- the list ------------------------------------------------------------------
  const ManagerList& List() const { return m_list; }
  // The rows as shown, derived from the list.
  std::vector<Row> Rows() const { return ShowRows(m_list); }
  // The window's model hears of every change of the list; null for none.
  void SetListObserver(ManagerList::Observer* observer) { m_list.SetObserver(observer); }
  ServerListStore& Store() { return m_store; }
  Operator& Op() { return m_operator; }

  // --- commands on an entry ---------------------------------------------------
  // `entry` is one of List().entries(), taken just before the call (an entry
  // is known by its place, which a removal shifts); null (or a copy) means
  // nothing is selected.
  StartOutcome Start(const CServerEntry* entry);  // an instance, or the mail or chat server
  void Stop(const CServerEntry* entry);           // likewise; an instance's stop ends with a refresh
  // The dialog's fields for an entry.
  static ServiceInfo InfoOf(const CServerEntry& entry);
  // After the dialog ended with OK: asks, stops, rewrites record, entry and
  // row, and offers to start again. `changed.folder` is not used.
  void ChangeInfo(const CServerEntry* entry, const ServiceInfo& changed);
  RemoveOutcome RemovePort(const CServerEntry* entry);  // Remove port: two questions, then the removal
  // Probes the server ports, then each instance's port after a one-second
  // wait, and sets the status texts.
  void RefreshStatus() { m_status.Refresh(); }

  // The source folder as recorded, or the current folder when it reads "FIRST".
  std::string BaseFolder() const { return m_store.BaseFolder(); }

  // --- starting with the computer ----------------------------------------------
  // The unit of an entry, and where its programs are run from now.
  static AutostartRow AutostartRowOf(const CServerEntry& entry);
  UnitPlaces Places() const;
  bool IsAutostartOn(const CServerEntry& entry) const;
  // Makes the entry start with the computer, or not. False (told) without a
  // systemd user instance or when its unit could not be changed.
  bool SetAutostart(const CServerEntry& entry, bool on);
  // After rows were turned on: lingering, turned on where the user may. The
  // text to show: lingering on now, or off with the command an administrator
  // runs; "" when it was on already.
  std::string TurnOnLingering();

  // --- the parts ---------------------------------------------------------------
  AuxServerControl& AuxServers() { return m_auxServers; }
  InstanceControl& Control() { return m_control; }
  StatusRefresh& Status() { return m_status; }
  InstanceInstaller& Installer() { return m_installer; }
  Autostart& Units() { return m_autostart; }

 private:
  void MoveInstanceUnit(const ServiceInfo& old, int newPort);

  Operator& m_operator;
  Clock& m_clock;
  std::function<bool(int)> m_probe;
  std::string m_registryRoot;
  ServerListStore m_store;
  ProgramSystemdTools m_systemdTools;
  Autostart m_autostart;
  ManagerList m_list;
  // The parts come after all they borrow, so it is made before them; each
  // part borrows only from those declared above it.
  AuxServerControl m_auxServers;
  InstanceControl m_control;
  StatusRefresh m_status;
  InstanceInstaller m_installer;
};

}  // namespace zelko
