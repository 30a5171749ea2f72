// The instance folder's own files: preparation, pid files, stop request.
#include "webserver/instance_folder.h"

#include <unistd.h>

#include "platform/atomic_file.h"
#include "userdb/user_file.h"

namespace zelko::web {

std::filesystem::path InstanceFolder::DataPath(const char* name) const {
  return std::filesystem::path(m_folder + "/data") / name;
}

std::filesystem::path InstanceFolder::WwwPath() const { return std::filesystem::path(m_folder + "/www"); }

bool InstanceFolder::Exists() const {
  std::error_code ec;
  return std::filesystem::is_directory(m_folder, ec);
}

bool InstanceFolder::Prepare(std::string* error) const {
  std::error_code ec;
  std::filesystem::create_directories(DataPath("email"), ec);
  if (ec) {
    *error = "Cannot create " + DataPath("email").string() + ": " + ec.message();
    return false;
  }
  std::string reason;
  if (!userdb::EnsureUserFile(m_folder, &reason)) {
    *error = "Cannot create the user file: " + reason;
    return false;
  }
  return true;
}

bool InstanceFolder::WritePidFiles(pid_t parent, const std::vector<pid_t>& children, std::string* error) const {
  std::string childText;
  for (pid_t child : children) childText += std::to_string(child) + "\n";
  return WriteFileAtomically(DataPath("parent.pid"), std::to_string(parent) + "\n", error) &&
         WriteFileAtomically(DataPath("child.pid"), childText, error);
}

bool InstanceFolder::TakeStopRequest() const { return ::unlink(DataPath("system.end").c_str()) == 0; }

}  // namespace zelko::web
