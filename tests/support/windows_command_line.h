// How a Windows process start-up splits a command line into arguments, as
// far as the manager's launch lines need it: blanks and tabs separate
// arguments, double quotes group (and are removed), anything else is kept.
// Tests build the manager's line and start the launcher with these words.
#pragma once

#include <string>
#include <vector>

namespace zelko::test {

std::vector<std::string> SplitWindowsCommandLine(const std::string& line);

// The launch line that the manager builds for an instance:
// "<source>/zelko -p <port> -d <folder> -m \"<working folder>\"".
std::string ManagerLaunchLine(const std::string& sourceFolder, int port, const std::string& instanceFolder,
                              const std::string& workingFolder);

}  // namespace zelko::test
