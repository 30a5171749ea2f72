// qzctl mail relay over relay_control; see qzctl_mail_relay.h.
#include "manager/cli/qzctl_mail_relay.h"

#include <termios.h>
#include <unistd.h>

#include "mailserver/control/relay_control.h"
#include "manager/cli/qzctl.h"

namespace zelko::cli {
namespace {

// The state text is printed even when reading reported an error. The error then goes to `err` and
// the exit is 1.
int PrintState(const std::string& folder, std::FILE* out, std::FILE* err) {
  const mail::RelayState state = mail::ReadRelayState(folder);
  std::fputs(mail::RelayStateText(state).c_str(), out);
  if (!state.error.empty()) {
    std::fprintf(err, "%s\n", state.error.c_str());
    return kExitFailed;
  }
  return kExitDone;
}

int Failed(const std::string& error, std::FILE* err) {
  std::fprintf(err, "qzctl: %s\n", error.c_str());
  return kExitFailed;
}

int Set(const std::string& folder, const std::string& host, const std::string& user, std::FILE* in, std::FILE* out,
        std::FILE* err) {
  std::string password;
  // A password is read only when a user is given. The prompt goes to `err`, and only when `in` is
  // a terminal, so a piped password is read without one. A missing or empty line fails with 1
  // before anything is set.
  if (!user.empty()) {
    const bool terminal = ::isatty(::fileno(in)) == 1;
    if (terminal) std::fprintf(err, "Password of %s at %s: ", user.c_str(), host.c_str());
    std::optional<std::string> line = ReadSecretLine(in);
    if (terminal) std::fputs("\n", err);
    if (!line || line->empty()) return Failed("no password on standard input", err);
    password = std::move(*line);
  }
  // An empty error string from SetRelay means the relay was written.
  if (std::string error = mail::SetRelay(folder, host, user, password); !error.empty()) return Failed(error, err);
  std::fputs("Remote mail now goes through the relay; zelkomail takes it at its next start\n", out);
  return PrintState(folder, out, err);
}

}  // namespace

std::optional<std::string> ReadSecretLine(std::FILE* in) {
  const int fd = ::fileno(in);
  termios saved{};
  // When `in` is a terminal, echo is turned off while the line is read and the saved settings are
  // put back afterwards. If tcgetattr fails, the line is read without touching the terminal.
  const bool terminal = ::isatty(fd) == 1 && ::tcgetattr(fd, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  std::string line;
  bool any = false;
  // Reads up to a newline or end of input. `any` tells a bare "\n", which gives an empty string,
  // apart from no input at all, which gives nullopt.
  for (int ch; (ch = std::fgetc(in)) != EOF;) {
    any = true;
    if (ch == '\n') break;
    line += static_cast<char>(ch);
  }
  if (terminal) ::tcsetattr(fd, TCSAFLUSH, &saved);
  // A trailing carriage return is dropped, so "secret\r\n" gives "secret".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!any) return std::nullopt;
  return line;
}

int RunMailRelay(const std::vector<std::string>& args, const std::string& folder, std::FILE* in, std::FILE* out,
                 std::FILE* err) {
  if (args.empty()) return PrintState(folder, out, err);
  if (args.size() == 1 && args[0] == "off") {
    if (std::string error = mail::TurnRelayOff(folder); !error.empty()) return Failed(error, err);
    std::fputs("Relay: none: remote mail goes to each domain's exchanger from zelkomail's next start\n", out);
    return kExitDone;
  }
  // Apart from the lone "off" above, one word is the host and a second word is the user. Three or
  // more words exit 2.
  if (args.size() <= 2) return Set(folder, args[0], args.size() == 2 ? args[1] : std::string(), in, out, err);
  return kExitUsage;
}

}  // namespace zelko::cli
