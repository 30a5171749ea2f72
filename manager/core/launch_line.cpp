// The launcher's command line; see launch_line.h.
#include "manager/core/launch_line.h"

#include "common/instance_registry.h"
#include "manager/core/manager_list.h"

namespace zelko {

std::string BuildLaunchLine(std::string_view sourceFolder, int port, std::string_view instanceFolder,
                            std::string_view reportFolder) {
  std::string line;
  // The source folder is left out when it equals kFirstMarker, compared without case; otherwise a
  // single slash joins it to the launcher name, as in "<source>/zelko -p 2062 -d <folder>".
  if (!EqualsIgnoreCase(sourceFolder, kFirstMarker)) {
    line += sourceFolder;
    line += '/';
  }
  line += kLauncherName;
  line += " -p " + std::to_string(port) + " -d ";
  line += instanceFolder;
  // Only the report folder gets quotes; the instance folder above goes in bare.
  line += " -m \"";
  line += reportFolder;
  line += '"';
  return line;
}

}  // namespace zelko
