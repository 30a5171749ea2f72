// Listing, installing and removing instances; see instance_installer.h.
#include "manager/core/instance_installer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/instance_registry.h"
#include "manager/core/cabinet.h"
#include "manager/core/folder_tree.h"
#include "manager/core/manager_texts.h"
#include "manager/core/manager_waits.h"
#include "platform/resolver.h"

namespace zelko {
namespace {

// A folder holding any entry, or a path that exists as something else.
bool HoldsFiles(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link counts as something other than a folder and is
  // refused, even one to an empty folder. A missing path gives false, since the unpacking may
  // create it.
  if (::lstat(path.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode)) return true;
  DIR* dir = ::opendir(path.c_str());
  // A folder that cannot be listed counts as holding files, so the install is refused.
  if (dir == nullptr) return true;
  bool any = false;
  while (dirent* entry = ::readdir(dir)) {
    // The first entry other than "." and "..", hidden names included, ends the scan.
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      any = true;
      break;
    }
  }
  ::closedir(dir);
  return any;
}

// The name the success message gives the operator: the host name, or its
// first address when the name has no dot and resolves.
std::string HostText() {
  char name[256] = "localhost";
  char own[256] = {};
  // The buffer is zero-filled and only size-1 bytes are offered, so the copied name ends in a
  // terminator; a failing or empty name leaves "localhost".
  if (::gethostname(own, sizeof own - 1) == 0 && own[0] != '\0') std::strcpy(name, own);
  std::string host = name;
  // A name with a dot is shown as it is, without a lookup.
  if (host.find('.') != std::string::npos) return host;
  std::optional<HostEntry> entry = ResolveHost(host);
  if (!entry || entry->addresses.empty()) return host;
  in_addr address{};
  address.s_addr = entry->addresses.front();
  char dotted[INET_ADDRSTRLEN] = {};
  // Only the first address is formatted, as IPv4; a failed format falls back to the name.
  return ::inet_ntop(AF_INET, &address, dotted, sizeof dotted) ? dotted : host;
}

}  // namespace

InstanceInstaller::InstanceInstaller(Operator& op, Clock& clock, const std::function<bool(int)>& probe,
                                     ServerListStore& store, ManagerList& list, InstanceControl& control,
                                     StatusRefresh& status)
    : m_operator(op),
      m_clock(clock),
      m_probe(probe),
      m_store(store),
      m_list(list),
      m_control(control),
      m_status(status) {}

bool InstanceInstaller::AddInstance(std::string_view folder, int port, std::string_view description, bool store) {
  // The state comes from probing the port at the moment of listing.
  const RunState state = m_probe(port) ? RunState::Running : RunState::Stop;
  return AddInstanceEntry(m_list, m_store, m_operator, folder, port, description, store, state);
}

std::string InstanceInstaller::BrowsePath(std::string_view chosenFolder, int port) {
  // Example: "/srv/" with 8080 gives "/srv/zelko8080", and "/srv" gives the same; only one
  // trailing "/" is removed.
  std::string path(chosenFolder);
  if (!path.empty() && path.back() == '/') path.pop_back();
  return path + "/zelko" + std::to_string(port);
}

void InstanceInstaller::Ping(int port) {
  m_operator.Inform(m_probe(port) ? FormatText(texts::kPortUsedFormat, port) : std::string(texts::kFreePort));
}

std::optional<InstallJob> InstanceInstaller::PrepareInstall(std::string_view path, int port,
                                                            std::string_view description) {
  if (m_probe(port)) {
    m_operator.Inform(FormatText(texts::kPortUsedFormat, port));
    return std::nullopt;
  }
  // May show two messages, one for the folder and one for the port, before refusing.
  if (!m_list.CheckFolderAndPort(path, port, m_operator)) return std::nullopt;
  if (path.empty()) {
    m_operator.Inform(std::string(texts::kEmptyPath));
    return std::nullopt;
  }
  if (HoldsFiles(std::string(path))) {
    m_operator.Inform(std::string(texts::kFolderNotEmpty));
    return std::nullopt;
  }
  std::string packageFolder = m_store.BaseFolder();
  // Example: "/opt/zelko/" becomes "/opt/zelko" and then "/opt/zelko/zelko.cab"; a folder of just
  // "/" keeps its slash.
  if (packageFolder.size() > 1 && packageFolder.back() == '/') packageFolder.pop_back();
  std::string package = packageFolder + "/zelko.cab";
  struct stat info {};
  // stat follows links, so a link to a missing package is refused too.
  if (::stat(package.c_str(), &info) != 0) {
    m_operator.Inform(std::string(texts::kNoPackage));
    return std::nullopt;
  }
  return InstallJob{package, std::string(path), port, std::string(description)};
}

bool InstanceInstaller::ExtractPackage(const InstallJob& job) { return ExtractCabinet(job.packagePath, job.target); }

bool InstanceInstaller::FinishExtraction(const InstallJob& job, bool extracted) {
  if (!extracted) {
    m_operator.Inform(std::string(texts::kInstallFailed));
    // The removal's result is not checked; the install fails either way.
    RemoveFolder(job.target);
    return false;
  }
  const std::string host = HostText();
  // Port 80 gets its own message, without a port number.
  m_operator.Inform(job.port == 80 ? FormatText(texts::kInstalledPort80, host)
                                   : FormatText(texts::kInstalledFormat, host, job.port));
  return true;
}

bool InstanceInstaller::CompleteInstall(const InstallJob& job) {
  return AddInstance(job.target, job.port, job.description, true);
}

bool InstanceInstaller::Install(std::string_view path, int port, std::string_view description) {
  std::optional<InstallJob> job = PrepareInstall(path, port, description);
  if (!job) return false;
  // The pause comes only after the checks, so a refused install returns at once.
  m_clock.Sleep(waits::kBeforeExtraction);
  if (!FinishExtraction(*job, ExtractPackage(*job))) return false;
  CompleteInstall(*job);  // a full store has told the operator; the instance stays listed
  return true;
}

RemoveOutcome InstanceInstaller::RemovePort(std::optional<size_t> index) {
  // An index with no entry behind it counts as nothing selected.
  if (!index || m_list.At(*index) == nullptr) {
    m_operator.Inform(std::string(texts::kSelectFirst));
    return RemoveOutcome::NothingSelected;
  }
  // Both questions need Yes; any other answer declines with nothing changed.
  if (m_operator.Ask(std::string(texts::kAllDataLost), Buttons::YesNo) != Answer::Yes) return RemoveOutcome::Declined;
  if (m_operator.Ask(std::string(texts::kReally), Buttons::YesNo) != Answer::Yes) return RemoveOutcome::Declined;
  if (RemoveInstance(*index)) {
    m_operator.Inform(std::string(texts::kRemoveComplete));
    return RemoveOutcome::Removed;
  }
  m_operator.Inform(std::string(texts::kRemoveFailed));
  return RemoveOutcome::Failed;
}

bool InstanceInstaller::RemoveInstance(size_t index) {
  const CServerEntry* entry = m_list.At(index);
  if (entry == nullptr || !entry->isInstance()) return false;
  // Copied because the entry is dropped from the list below, while its folder, port and
  // description are needed after that.
  const CServerEntry taken = *entry;
  // Uses the state kept in the entry, not a fresh probe; a failed stop leaves record, entry and
  // folder untouched.
  if (taken.state() == RunState::Running) {
    if (!m_control.Stop(taken.folder(), taken.port())) return false;
    m_status.Refresh();
  }
  // The record is freed first, then the entry dropped, then the folder deleted; that deletion's
  // result is not checked, so true means the registration is gone.
  m_store.ReleaseRecord(FormatRecord(taken.folder(), taken.port(), taken.description()));
  m_list.Remove(index);
  RemoveFolder(taken.folder());
  return true;
}

}  // namespace zelko
