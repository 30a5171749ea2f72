// Windows-style splitting of a launch line; see windows_command_line.h.
#include "tests/support/windows_command_line.h"

namespace zelko::test {

std::vector<std::string> SplitWindowsCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (char c : line) {
    // A quote toggles grouping and is dropped, but still counts as part of a word, so a pair of
    // quotes alone gives one empty argument, and a"x y"z gives the single word "ax yz".
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

std::string ManagerLaunchLine(const std::string& sourceFolder, int port, const std::string& instanceFolder,
                              const std::string& workingFolder) {
  // Only the working folder is quoted, so an instance folder with blanks splits into several
  // words.
  return sourceFolder + "/zelko -p " + std::to_string(port) + " -d " + instanceFolder + " -m \"" + workingFolder + "\"";
}

}  // namespace zelko::test
