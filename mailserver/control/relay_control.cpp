// Setting and showing the relay host; see relay_control.h.
#include "mailserver/control/relay_control.h"

#include <cstdlib>

#include "mailserver/delivery/relay_host.h"
#include "mailserver/tls/tls_files.h"

namespace zelko::mail {
namespace {

std::string SettingsPath(const std::string& workingFolder) { return workingFolder + "/" + kSettingsFileName; }

}  // namespace

// Stops at the first problem. If the settings file cannot be read, or its limits cannot be built,
// only `error` is filled, and the relay and password fields keep their defaults. `fromEnvironment`
// records only that the variable exists, even with an empty value.
RelayState ReadRelayState(const std::string& workingFolder) {
  RelayState state;
  const SettingsFile file = ReadSettingsFile(SettingsPath(workingFolder));
  if (!file.error.empty()) {
    state.error = file.error;
    return state;
  }
  LimitsReading reading = LimitsFromSettings(file);
  if (!reading.limits) {
    state.error = reading.error;
    return state;
  }
  state.relay = reading.limits->relay;
  state.fromEnvironment = std::getenv(kRelayHostVariable) != nullptr;
  RelayPasswordReading password = ReadRelayPassword(workingFolder);
  // `passwordProblem` is copied whether or not a password was read, so RelayStateText checks
  // `passwordStored` first.
  state.passwordStored = password.password.has_value();
  state.passwordProblem = password.error;
  return state;
}

std::string SetRelay(const std::string& workingFolder, const std::string& hostPort, const std::string& user,
                     const std::string& password) {
  std::optional<RelaySetting> relay = ParseRelayHost(hostPort);
  // The host is checked before anything is written. A setting that parses but is not in use is
  // refused too.
  if (!relay || !relay->InUse()) return "not a relay host (host[:port]): \"" + hostPort + "\"";
  // The explicit length of 3 keeps the NUL in the set, since a plain literal would end there. NUL,
  // CR or LF would keep the password from being one line of text.
  if (password.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
    return "the password must be one line of text";
  // An empty password with a user means the stored one stays, so one must already exist. An empty
  // user drops user and password, whatever `password` holds.
  const bool keepPassword = !user.empty() && password.empty();
  if (keepPassword && !ReadRelayPassword(workingFolder).password) return "a password is needed with the user " + user;
  const std::string path = SettingsPath(workingFolder);
  // The user is checked before anything is written, as the host was.
  SettingWritten written =
      user.empty() ? RemoveSetting(path, kRelayUserVariable) : WriteSetting(path, kRelayUserVariable, user);
  // Each step returns at its first failure, so later steps (password, host) are not attempted.
  if (written.result != SettingWrite::Done) return written.error;
  // The password before the host, so that zelkomail never finds the relay
  // set without it.
  if (std::string error = user.empty()   ? RemoveRelayPassword(workingFolder)
                          : keepPassword ? std::string()
                                         : WriteRelayPassword(workingFolder, password);
      !error.empty())
    return error;
  // The host is written last. If an earlier step failed, the previous host setting is left as it
  // was.
  written = WriteSetting(path, kRelayHostVariable, hostPort);
  return written.result == SettingWrite::Done ? std::string() : written.error;
}

// Returns at the first removal that fails, leaving the later settings and the password file in
// place.
std::string TurnRelayOff(const std::string& workingFolder) {
  const std::string path = SettingsPath(workingFolder);
  // The host first: without it the other two are never used.
  for (const char* name : {kRelayHostVariable, kRelayUserVariable, kRelayCaFileVariable}) {
    SettingWritten removed = RemoveSetting(path, name);
    if (removed.result != SettingWrite::Done) return removed.error;
  }
  return RemoveRelayPassword(workingFolder);
}

// For example, host smtp.example.net, port 587, without ImplicitTls gives "smtp.example.net:587
// (STARTTLS required, certificate and name verified)".
std::string RelayTargetText(const RelaySetting& relay) {
  return relay.host + ":" + std::to_string(relay.port) +
         (relay.ImplicitTls() ? " (TLS from the first byte" : " (STARTTLS required") +
         ", certificate and name verified)";
}

std::string OutboundText(const std::string& workingFolder, bool tlsSetUp) {
  // The files and environment are read afresh on each call.
  const RelayState state = ReadRelayState(workingFolder);
  if (state.relay.InUse()) return "through the relay " + RelayTargetText(state.relay);
  return OutboundModeText(tlsSetUp);
}

// An error replaces every other line. The user's password note is chosen in order: stored,
// unusable with its reason, or absent.
std::string RelayStateText(const RelayState& state) {
  if (!state.error.empty()) return "Relay: unknown: " + state.error + "\n";
  if (!state.relay.InUse()) return "Relay: none (mail goes to each domain's exchanger)\n";
  std::string text = "Relay: " + RelayTargetText(state.relay);
  text += state.fromEnvironment ? " (environment)\n" : "\n";
  if (state.relay.user.empty()) {
    text += "User: none (no AUTH)\n";
  } else {
    text += "User: " + state.relay.user;
    if (state.passwordStored) {
      text += std::string(" (password stored in ") + kRelayPasswordFileName + ")\n";
    } else if (!state.passwordProblem.empty()) {
      text += " (password not usable: " + state.passwordProblem + ")\n";
    } else {
      text += std::string(" (no password stored: zelkomail will not start)\n");
    }
  }
  text +=
      "Certificates: " + (state.relay.caFile.empty() ? std::string("the system's trust store") : state.relay.caFile) +
      "\n";
  return text;
}

}  // namespace zelko::mail
