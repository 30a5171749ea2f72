// The relay host ("smarthost"): with ZELKOMAIL_RELAY_HOST set, every remote
// recipient's message goes to it instead of its domain's exchanger (no MX
// is looked up), as operators whose line blocks outgoing port 25 need.
//
// Towards the relay TLS is required: STARTTLS on 587 and every other port,
// TLS from the first byte on 465. Its certificate must chain to the
// authorities of ZELKOMAIL_RELAY_CA_FILE (else the system's trust store)
// and name the relay host. With ZELKOMAIL_RELAY_USER the client
// authenticates after the EHLO over TLS, with AUTH PLAIN, or AUTH LOGIN
// where only that is offered (client_dialogue.h). A relay that offers no
// STARTTLS, fails the verification or offers neither mechanism gets neither
// the credentials nor the message: the attempt is deferred with the reason.
//
// The password is the first line of "relay_password" in the working folder,
// a file for the server's user only (0600); one that other users may read
// is refused, and zelkomail does not start. The password goes nowhere but
// into the AUTH exchange: not into a log, an error, a setting or the window.
//
// Read once at start-up; the RelayHost is then only read, by every delivery
// thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mailserver/context/mail_limits.h"
#include "mailserver/tls/tls_session.h"

namespace zelko::mail {

inline constexpr const char* kRelayPasswordFileName = "relay_password";

// FOLDER + "/relay_password".
std::string RelayPasswordPath(const std::string& workingFolder);

struct RelayPasswordReading {
  std::optional<std::string> password;  // nothing: no file, or refused
  std::string error;                    // "" unless refused; names the file, never its content
};

// The first line of the password file (without its line end). A missing
// file is no error; a file that is not a regular file, belongs to another
// user, or that group or others may read or write is refused, and so is an
// empty first line.
RelayPasswordReading ReadRelayPassword(const std::string& workingFolder);

// Writes the password file (0600, replaced whole or not at all); "" or why
// not. A password with a line end or a NUL is refused.
std::string WriteRelayPassword(const std::string& workingFolder, std::string_view password);

// Removes the password file; "" when it is gone (or was never there).
std::string RemoveRelayPassword(const std::string& workingFolder);

// AUTH's answers (RFC 4616 and the LOGIN convention), base64 on one line:
// PLAIN's "\0user\0password", LOGIN's user and password one at a time.
std::string AuthPlainResponse(std::string_view user, std::string_view password);
std::string AuthLoginResponse(std::string_view text);

// What the delivery attempts need of the relay, fixed at start-up.
struct RelayHost {
  RelaySetting setting;
  std::string password;  // with a user
  SharedSslContext tls;  // the verifying client context
  // Why the relay cannot be used (unreadable CA file or password): every
  // attempt is deferred with it, rather than going to the exchangers.
  std::string problem;
};

// The relay of `setting` (null when not in use) with its password and TLS
// context; zelkomail refuses to start when its problem is not empty.
std::shared_ptr<const RelayHost> MakeRelayHost(const RelaySetting& setting, const std::string& workingFolder);

}  // namespace zelko::mail
