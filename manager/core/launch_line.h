// The command line with which the manager starts one instance through the
// launcher `zelko` in the source folder. Only the report folder after -m is
// quoted; an instance folder with blanks reaches the launcher as several
// words, as it always has.
#pragma once

#include <string>
#include <string_view>

namespace zelko {

inline constexpr std::string_view kLauncherName = "zelko";

// "<source>/zelko -p <port> -d <folder> -m \"<report folder>\"", or without
// the source folder when it was never recorded ("FIRST", case ignored).
std::string BuildLaunchLine(std::string_view sourceFolder, int port, std::string_view instanceFolder,
                            std::string_view reportFolder);

}  // namespace zelko
