// Parser of the web server's command line; see server_options.h.
#include "webserver/server_options.h"

#include <optional>
#include <string_view>

#include "platform/decimal.h"

namespace zelko::web {
namespace {

// Only these exact words end a -d folder or count as a missing -p value; every other word is data.
bool IsOption(std::string_view arg) { return arg == "-p" || arg == "-d" || arg == "-m"; }

bool ParsePort(std::string_view text, int* port) {
  // ParseDecimal bounds the value to kMinPort..kMaxPort, so the narrowing cast below cannot lose
  // digits.
  std::optional<long long> value = ParseDecimal(text, kMinPort, kMaxPort);
  if (!value) return false;
  *port = static_cast<int>(*value);
  return true;
}

class Parser {
 public:
  Parser(int argc, const char* const* argv) : m_argc(argc), m_argv(argv) {}

  ParsedOptions Run() {
    // Each flag records that the option was seen, not that its value was good, so a bad value
    // gives one complaint instead of two.
    bool havePort = false, haveFolder = false;
    for (m_next = 1; m_next < m_argc;) {
      std::string_view arg = m_argv[m_next++];
      if (arg == "-p")
        havePort = TakePort();
      else if (arg == "-d")
        haveFolder = TakeFolder();
      else if (arg == "-m")
        TakeReportFolder();
      else
        Fail("Unexpected argument \"" + std::string(arg) + "\"");
    }
    if (!havePort) Fail("No port given (-p PORT)");
    if (!haveFolder) Fail("No instance folder given (-d FOLDER)");
    return std::move(m_result);
  }

 private:
  void Fail(const std::string& error) {
    // The first failure wins and later ones are dropped, so the message points at the earliest
    // problem on the line, and the checks after the loop report only when nothing failed before.
    if (m_result.error.empty()) m_result.error = error;
  }

  bool TakePort() {
    if (m_next >= m_argc || IsOption(m_argv[m_next])) {
      Fail("No port after -p");
      return true;  // reported already; no second complaint
    }
    std::string_view text = m_argv[m_next++];
    if (!ParsePort(text, &m_result.options.port))
      Fail("Bad port \"" + std::string(text) + "\": give a number from " + std::to_string(kMinPort) + " to " +
           std::to_string(kMaxPort));
    return true;
  }

  bool TakeFolder() {
    std::string folder;
    // Takes words up to the next option word: "-d My Site -p 80" gives the folder "My Site".
    while (m_next < m_argc && !IsOption(m_argv[m_next])) {
      if (!folder.empty()) folder += ' ';
      folder += m_argv[m_next++];
    }
    if (folder.empty()) Fail("No instance folder after -d");
    // Stored even when empty; the error already set keeps the result from counting as good.
    m_result.options.instanceFolder = folder;
    return true;
  }

  void TakeReportFolder() {
    // Quoted by the manager, so whatever comes next is the folder.
    if (m_next >= m_argc || m_argv[m_next][0] == '\0') {
      Fail("No report folder after -m");
      return;
    }
    m_result.options.reportFolder = m_argv[m_next++];
  }

  int m_argc;
  const char* const* m_argv;
  // Index of the next unread argument; Run starts at 1, skipping the program name in argv[0].
  int m_next = 1;
  ParsedOptions m_result;
};

}  // namespace

ParsedOptions ParseServerOptions(int argc, const char* const* argv) { return Parser(argc, argv).Run(); }

}  // namespace zelko::web
