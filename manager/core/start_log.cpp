// Pid lines and the start report; see start_log.h.
#include "manager/core/start_log.h"

#include <sys/types.h>

#include <climits>

#include "manager/core/manager_texts.h"
#include "platform/decimal.h"

namespace zelko {

std::optional<std::string> ReadPidLine(std::FILE* file) {
  std::string line;
  bool any = false;
  for (;;) {
    int c = std::fgetc(file);
    if (c == EOF) break;
    any = true;
    // Byte 0x04 ends the line just as a line feed does, and carriage returns are dropped, so
    // "1234\r\n" gives "1234".
    if (c == '\n' || c == 0x04) break;
    if (c == '\r') continue;
    line += static_cast<char>(c);
  }
  // `any` tells an empty file (nothing) apart from one starting with a line feed, which gives "".
  if (!any) return std::nullopt;
  return line;
}

std::optional<pid_t> ParsePid(const std::string& line) {
  // The bounds 1 to INT_MAX keep 0 and negative values out before the cast.
  std::optional<long long> value = ParseDecimal(line, 1, INT_MAX);
  if (!value) return std::nullopt;
  return static_cast<pid_t>(*value);
}

void ShowStartLog(const std::string& path, Operator& op) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    op.Inform(std::string(texts::kCantStart));
    return;
  }
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  // A read error shows the failure text instead of whatever part of the file was read.
  op.Inform(failed ? std::string(texts::kCantStart) : text);
}

}  // namespace zelko
