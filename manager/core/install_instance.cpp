// Installing a new instance: the checks of the New Zelko Service dialog, the
// unpacking of "zelko.cab" behind the progress dialog, and the registration.
//
// An install never loses files that were there before: a folder that holds
// anything is refused before the unpacking, so the failure clean-up (the
// whole target folder) only ever removes what the unpacking created. An
// empty path is refused as well instead of unpacking below "/".
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "manager/core/cabinet.h"
#include "manager/core/folder_tree.h"
#include "manager/core/manager_texts.h"
#include "manager/core/manager_waits.h"
#include "manager/core/qz_manager_doc.h"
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

std::string CQzManagerDoc::BrowsePath(std::string_view chosenFolder, int port) {
  std::string path(chosenFolder);
  if (!path.empty() && path.back() == '/') path.pop_back();
  return path + "/zelko" + std::to_string(port);
}

void CQzManagerDoc::Ping(int port) {
  m_operator.Inform(Probe(port) ? FormatText(texts::kPortUsedFormat, port) : std::string(texts::kFreePort));
}

std::optional<InstallJob> CQzManagerDoc::PrepareInstall(std::string_view path, int port, std::string_view description) {
  if (Probe(port)) {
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
  std::string packageFolder = BaseFolder();
  if (packageFolder.size() > 1 && packageFolder.back() == '/') packageFolder.pop_back();
  std::string package = packageFolder + "/zelko.cab";
  struct stat info {};
  if (::stat(package.c_str(), &info) != 0) {
    m_operator.Inform(std::string(texts::kNoPackage));
    return std::nullopt;
  }
  return InstallJob{package, std::string(path), port, std::string(description)};
}

bool CQzManagerDoc::ExtractPackage(const InstallJob& job) { return ExtractCabinet(job.packagePath, job.target); }

bool CQzManagerDoc::FinishExtraction(const InstallJob& job, bool extracted) {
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

bool CQzManagerDoc::CompleteInstall(const InstallJob& job) {
  return AddInstance(job.target, job.port, job.description, true);
}

bool CQzManagerDoc::Install(std::string_view path, int port, std::string_view description) {
  std::optional<InstallJob> job = PrepareInstall(path, port, description);
  if (!job) return false;
  Wait(waits::kBeforeExtraction);
  if (!FinishExtraction(*job, ExtractPackage(*job))) return false;
  CompleteInstall(*job);  // a full store has told the operator; the instance stays listed
  return true;
}

}  // namespace zelko
