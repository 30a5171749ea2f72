// The web server's command line, as the manager builds it:
//   -p PORT   the TCP port, 80 to 65000
//   -d FOLDER the instance folder; the manager does not quote it, so a folder
//             with blanks arrives as several words, which are joined again
//             with single blanks up to the next option
//   -m FOLDER the folder for the start report ("success.log", "error.log");
//             quoted by the manager, so it arrives as one argument
// Only "-p", "-d" and "-m" themselves count as options; any other word after
// -d belongs to the folder.
//
// A pure parser: no I/O. Failures are values: the first problem found is
// described in `error`, and the report folder is still filled in when it was
// given, so the caller can say where the problem lies.
#pragma once

#include <string>

namespace zelko::web {

inline constexpr int kMinPort = 80;
inline constexpr int kMaxPort = 65000;

struct ServerOptions {
  int port = 0;
  std::string instanceFolder;
  std::string reportFolder = ".";  // the working folder when -m is missing
};

struct ParsedOptions {
  ServerOptions options;
  std::string error;  // empty when the command line is good
  bool ok() const { return error.empty(); }
};

ParsedOptions ParseServerOptions(int argc, const char* const* argv);

}  // namespace zelko::web
