// The start report in the -m folder; see start_report.h.
#include "webserver/start_report.h"

#include <cstdio>
#include <filesystem>

#include "platform/atomic_file.h"

namespace zelko::web {
namespace {

// Joins the name onto the report folder and writes the file atomically. On failure the reason goes
// to standard error only and false is returned, so callers need do nothing more.
bool WriteReport(const std::string& reportFolder, std::string_view name, const std::string& text) {
  std::string error;
  if (WriteFileAtomically(std::filesystem::path(reportFolder) / name, text, &error)) return true;
  std::fprintf(stderr, "zelkoweb: %s\n", error.c_str());
  return false;
}

}  // namespace

// Works on a copy. Bytes below 0x20 and 0x7F become "?". The cast keeps bytes from 0x80 up out of
// the test, so multibyte UTF-8 passes through unchanged.
std::string OneLine(const std::string& text) {
  std::string line = text;
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return line;
}

bool ReportSuccess(const std::string& reportFolder, const std::string& text) {
  return WriteReport(reportFolder, kSuccessLogName, OneLine(text) + "\n");
}

bool ReportError(const std::string& reportFolder, const std::string& reason) {
  return WriteReport(reportFolder, kErrorLogName, OneLine(reason));
}

}  // namespace zelko::web
