// qzctl run in-process as a user runs it, from the folder `caller`, with
// what it printed on each stream.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "manager/cli/qzctl.h"

namespace zelko::test {

struct QzctlRun {
  int code;
  std::string out, err;
};

inline std::string ReadBack(std::FILE* file) {
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  return text;
}

inline QzctlRun RunQzctlInProcess(const std::vector<std::string>& args, const std::filesystem::path& caller) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const int code = cli::RunQzctl(args, false, nullptr, out, err, caller);
  QzctlRun run{code, ReadBack(out), ReadBack(err)};
  std::fclose(out);
  std::fclose(err);
  return run;
}

}  // namespace zelko::test
