// The start report that the manager waits for, written into the -m folder:
// "success.log" once the server serves (its content is not read), or
// "error.log" with a one-line reason, which the manager shows as it is.
// Writing a report that cannot be written is reported on standard error only:
// nothing else is left to tell.
#pragma once

#include <string>

#include "common/instance_layout.h"

namespace zelko::web {

// Control characters (line ends of a folder name among them) become "?", so
// the reason stays one line.
std::string OneLine(const std::string& text);

bool ReportSuccess(const std::string& reportFolder, const std::string& text);
bool ReportError(const std::string& reportFolder, const std::string& reason);

}  // namespace zelko::web
