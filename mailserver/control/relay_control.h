// The relay host as the operator sets it: the one interface that qzctl
// (`qzctl mail relay`) and the window's Mail settings call. It writes the
// settings ZELKOMAIL_RELAY_HOST and ZELKOMAIL_RELAY_USER of zelkomail.conf
// through WriteSetting (mail_limits.h) and the password file through
// relay_host.h, and reads them back the way zelkomail reads them.
//
// The password is taken, written and never given back: the state says only
// whether one is stored.
//
// Plain functions over the working folder's files; a running zelkomail
// takes a change at its next start.
#pragma once

#include <string>

#include "mailserver/context/mail_limits.h"

namespace zelko::mail {

struct RelayState {
  RelaySetting relay;            // as zelkomail would read it now (the environment over the file)
  bool fromEnvironment = false;  // ZELKOMAIL_RELAY_HOST is set in the environment
  bool passwordStored = false;   // relay_password is there and usable
  std::string passwordProblem;   // why it is not usable (ReadRelayPassword), "" when it is or is absent
  std::string error;             // the settings cannot be read: "zelkomail.conf line N: ..."
};

RelayState ReadRelayState(const std::string& workingFolder);

// Sets the relay `hostPort` ("host[:port]", ParseRelayHost) with `user`
// (empty: no AUTH, and a stored password goes) and its `password` (empty:
// the stored one stays; needed with a user when none is stored). "" when done, else why nothing or not all was written.
std::string SetRelay(const std::string& workingFolder, const std::string& hostPort, const std::string& user,
                     const std::string& password);

// No relay: the relay settings and the password file are removed.
std::string TurnRelayOff(const std::string& workingFolder);

// "smtp.example.net:587 (STARTTLS required)" and the like.
std::string RelayTargetText(const RelaySetting& relay);

// How mail leaves, as `qzctl mail tls` and the window's TLS part say it:
// through the relay when one is set, else OutboundModeText (tls_files.h).
std::string OutboundText(const std::string& workingFolder, bool tlsSetUp);

// The state as qzctl prints it, a line each:
//   Relay: smtp.example.net:587 (STARTTLS required, certificate and name verified)
//   User: alice (password stored in relay_password)
//   Certificates: the system's trust store
// or "Relay: none (mail goes to each domain's exchanger)".
std::string RelayStateText(const RelayState& state);

}  // namespace zelko::mail
