// The files of an instance folder that the web server itself keeps:
//   data/parent.pid   first line: the id of the main process
//   data/child.pid    one id per line (LF) of the serving worker processes
//   data/system.end   the manager's stop request; taking it means deleting it
//   data/email        the mail folder (the mail server fills it)
//   data/system/user.db the user file, made with "sysop" when missing
// Paths are composed from the folder text exactly as given. Failures are
// values with a readable reason.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zelko::web {

class InstanceFolder {
 public:
  explicit InstanceFolder(std::string folder) : m_folder(std::move(folder)) {}

  const std::string& path() const { return m_folder; }
  std::filesystem::path DataPath(const char* name) const;
  std::filesystem::path WwwPath() const;

  // True when the folder exists as a folder.
  bool Exists() const;
  // Creates data/, data/email and the user file when missing.
  bool Prepare(std::string* error) const;
  bool WritePidFiles(pid_t parent, const std::vector<pid_t>& children, std::string* error) const;
  // Deletes the stop request; true when there was one to take.
  bool TakeStopRequest() const;

 private:
  std::string m_folder;
};

}  // namespace zelko::web
