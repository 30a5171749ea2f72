// InstanceInstaller: an instance's coming and going. Listing one (row, list
// entry and, for a new one, its stored record), installing a new one from
// "zelko.cab" with the checks of the New Zelko Service dialog, and removing
// one for good.
//
// An install never loses files that were there before: a folder that holds
// anything is refused before the unpacking, so the failure clean-up (the
// whole target folder) only ever removes what the unpacking created. An
// empty path is refused as well instead of unpacking below "/". A removal
// deletes symbolic links inside the folder as links (folder_tree.h), so
// nothing outside it is touched.
//
// The store, the list and the port probe are the document's; a removal stops a running instance through InstanceControl
// and refreshes through StatusRefresh. All are lent by reference. UI thread
// only, but for ExtractPackage.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/core/instance_control.h"
#include "manager/core/manager_list.h"
#include "manager/core/operator.h"
#include "manager/core/server_list_store.h"
#include "manager/core/status_refresh.h"
#include "platform/clock.h"

namespace zelko {

// One install after its checks passed: the package and where it goes.
struct InstallJob {
  std::string packagePath;
  std::string target;
  int port = 0;
  std::string description;
};

enum class RemoveOutcome { NothingSelected, Declined, Removed, Failed };

class InstanceInstaller {
 public:
  InstanceInstaller(Operator& op, Clock& clock, const std::function<bool(int)>& probe, ServerListStore& store,
                    ManagerList& list, InstanceControl& control, StatusRefresh& status);

  // Lists one instance and, when `store` is set, stores its record. False
  // when its port is listed already or the record was not stored (the entry
  // stays then).
  bool AddInstance(std::string_view folder, int port, std::string_view description, bool store);

  // "<folder>/zelko<port>" for a folder chosen with Browse... (one "/" taken
  // from its end first).
  static std::string BrowsePath(std::string_view chosenFolder, int port);
  // Ping: tells whether something answers on the port.
  void Ping(int port);
  // Install's checks (port probe, listed folder or port, package present,
  // and the refusal of an empty path or a folder that holds files). Nothing
  // when refused; the messages have been shown.
  std::optional<InstallJob> PrepareInstall(std::string_view path, int port, std::string_view description);
  // The unpacking itself; no message, no shared state: may run off the UI
  // thread while a progress dialog is shown.
  static bool ExtractPackage(const InstallJob& job);
  // After the unpacking: the success message, or the failure message and the
  // target folder removed. Returns `extracted`.
  bool FinishExtraction(const InstallJob& job, bool extracted);
  // Registers the installed instance (entry and record).
  bool CompleteInstall(const InstallJob& job);
  // The whole install for front ends without a progress dialog: checks, the
  // one-second pause, unpacking, messages, registration.
  bool Install(std::string_view path, int port, std::string_view description);

  // Command Remove port on the entry at `index` (nothing selected: none): two questions,
  // then RemoveInstance, then its outcome told.
  RemoveOutcome RemovePort(std::optional<size_t> index);
  // Stops the instance when its entry is running (false when that fails),
  // frees its record, drops its entry, deletes its folder.
  bool RemoveInstance(size_t index);

 private:
  Operator& m_operator;
  Clock& m_clock;
  const std::function<bool(int)>& m_probe;
  ServerListStore& m_store;
  ManagerList& m_list;
  InstanceControl& m_control;
  StatusRefresh& m_status;
};

}  // namespace zelko
