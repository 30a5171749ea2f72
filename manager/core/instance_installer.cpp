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
  if (::lstat(path.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode)) return true;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return true;
  bool any = false;
  while (dirent* entry = ::readdir(dir)) {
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
  if (::gethostname(own, sizeof own - 1) == 0 && own[0] != '\0') std::strcpy(name, own);
  std::string host = name;
  if (host.find('.') != std::string::npos) return host;
  std::optional<HostEntry> entry = ResolveHost(host);
  if (!entry || entry->addresses.empty()) return host;
  in_addr address{};
  address.s_addr = entry->addresses.front();
  char dotted[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &address, dotted, sizeof dotted) ? dotted : host;
}

}  // namespace

InstanceInstaller::InstanceInstaller(Operator& op, Clock& clock, const std::function<bool(int)>& probe,
                                     ServerListStore& store, InstanceList& instances, std::vector<Row>& rows,
                                     InstanceControl& control, StatusRefresh& status)
    : m_operator(op),
      m_clock(clock),
      m_probe(probe),
      m_store(store),
      m_instances(instances),
      m_rows(rows),
      m_control(control),
      m_status(status) {}

bool InstanceInstaller::AddInstance(std::string_view folder, int port, std::string_view description, bool store) {
  bool running = m_probe(port);
  if (!m_instances.empty() && !m_instances.IsPortFree(port, m_operator)) return false;
  AppendRow(m_rows, folder, description, port, running, RowIcon::Instance);
  m_instances.Append(CServerEntry(std::string(folder), port, std::string(description)));
  if (!store) return true;
  return m_store.AppendRecord(folder, port, description) == AppendResult::Stored;
}

std::string InstanceInstaller::BrowsePath(std::string_view chosenFolder, int port) {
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
  if (!m_instances.CheckFolderAndPort(path, port, m_operator)) return std::nullopt;
  if (path.empty()) {
    m_operator.Inform(std::string(texts::kEmptyPath));
    return std::nullopt;
  }
  if (HoldsFiles(std::string(path))) {
    m_operator.Inform(std::string(texts::kFolderNotEmpty));
    return std::nullopt;
  }
  std::string packageFolder = m_store.BaseFolder();
  if (packageFolder.size() > 1 && packageFolder.back() == '/') packageFolder.pop_back();
  std::string package = packageFolder + "/zelko.cab";
  struct stat info {};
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
    RemoveFolder(job.target);
    return false;
  }
  const std::string host = HostText();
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
  m_clock.Sleep(waits::kBeforeExtraction);
  if (!FinishExtraction(*job, ExtractPackage(*job))) return false;
  CompleteInstall(*job);  // a full store has told the operator; the instance stays listed
  return true;
}

RemoveOutcome InstanceInstaller::RemovePort(std::optional<size_t> row) {
  if (!row || *row >= m_rows.size()) {
    m_operator.Inform(std::string(texts::kSelectFirst));
    return RemoveOutcome::NothingSelected;
  }
  if (m_operator.Ask(std::string(texts::kAllDataLost), Buttons::YesNo) != Answer::Yes) return RemoveOutcome::Declined;
  if (m_operator.Ask(std::string(texts::kReally), Buttons::YesNo) != Answer::Yes) return RemoveOutcome::Declined;
  if (RemoveInstance(*row)) {
    m_operator.Inform(std::string(texts::kRemoveComplete));
    return RemoveOutcome::Removed;
  }
  m_operator.Inform(std::string(texts::kRemoveFailed));
  return RemoveOutcome::Failed;
}

bool InstanceInstaller::RemoveInstance(size_t row) {
  if (row >= m_rows.size()) return false;
  const Row taken = m_rows[row];
  const int port = taken.PortNumber();
  if (taken.status == kRunningText) {
    if (!m_control.Stop(taken.folder, port)) return false;
    m_status.Refresh();
  }
  m_store.ReleaseRecord(FormatRecord(taken.folder, port, taken.description));
  m_instances.RemoveFirstWithPort(port);
  m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(row));
  // The server rows stand before every instance row, so their indices hold.
  RemoveFolder(taken.folder);
  return true;
}

}  // namespace zelko
