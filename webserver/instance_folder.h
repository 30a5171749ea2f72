// The files of an instance folder that the web server itself keeps (paths in
// common/instance_layout.h): the pid files, the stop request, the mail folder
// and the user file, made with "sysop" when missing. Failures are values with
// a readable reason.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace zelko::web {

class InstanceFolder {
 public:
  explicit InstanceFolder(std::string folder) : m_folder(std::move(folder)) {}

  const std::string& path() const { return m_folder; }

  // True when the folder exists as a folder.
  bool Exists() const;
  // Creates data/, data/email and the user file when missing.
  bool Prepare(std::string* error) const;
  // Takes the instance's run lock (an exclusive flock on data/), held until
  // this object goes and by the workers it forks until they end: a second
  // start of the same folder fails here instead of overwriting the pid files
  // of the running one.
  bool Lock(std::string* error);
  bool WritePidFiles(pid_t parent, const std::vector<pid_t>& children, std::string* error) const;
  // Deletes the stop request; true when there was one to take.
  bool TakeStopRequest() const;

 private:
  std::string m_folder;
  UniqueFd m_lock;
};

}  // namespace zelko::web
