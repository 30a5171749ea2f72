// The server's limits under load, each a setting with a default that a line
// "NAME=value" of "zelkomail.conf" in the working folder changes, and the
// environment variable of the same name over that, when zelkomail starts
// (an operator who starts it from the manager's menu sets no variables):
//
//   ZELKOMAIL_MAX_RECIPIENTS             1000  RCPT TO per message
//   ZELKOMAIL_MAX_CONNECTIONS             500  connections at once
//   ZELKOMAIL_MAX_CONNECTIONS_PER_CLIENT   50  connections at once from one address
//   ZELKOMAIL_IDLE_TIMEOUT                300  seconds a client may take to send
//                                              a command, or stay silent in DATA
//   ZELKOMAIL_MAX_DELIVERIES              100  delivery attempts at once
//   ZELKOMAIL_RETRY_DELAYS                     retry waits, see retry_schedule.h
//   ZELKOMAIL_PACING                       on  "off" removes the deliberate waits (pacing.h)
//   ZELKOMAIL_MAX_MESSAGE_SIZE        3145728  bytes of a message (SIZE= at MAIL, and while
//                                              the data comes)
//   ZELKOMAIL_RELAY_HOST                       host[:port] that every remote message goes to
//                                              (empty: each domain's exchanger)
//   ZELKOMAIL_RELAY_USER                       the relay's login name (empty: no AUTH)
//   ZELKOMAIL_RELAY_CA_FILE                    PEM file of the authorities the relay's
//                                              certificate chains to (empty: the system's)
//   ZELKOMAIL_INBOUND_CHECKS               on  "off": no SPF, DKIM or DMARC checks of
//                                              received mail (mailserver/auth/)
//   ZELKOMAIL_DNSBL                            blocklist zones, "zone[,zone...]"; none
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mailserver/context/mail_constants.h"
#include "mailserver/context/pacing.h"
#include "mailserver/queue/retry_schedule.h"

namespace zelko::mail {

inline constexpr const char* kPacingVariable = "ZELKOMAIL_PACING";
inline constexpr const char* kInboundChecksVariable = "ZELKOMAIL_INBOUND_CHECKS";
inline constexpr const char* kDnsblVariable = "ZELKOMAIL_DNSBL";

inline constexpr const char* kRelayHostVariable = "ZELKOMAIL_RELAY_HOST";
inline constexpr const char* kRelayUserVariable = "ZELKOMAIL_RELAY_USER";
inline constexpr const char* kRelayCaFileVariable = "ZELKOMAIL_RELAY_CA_FILE";

// The submission port of a relay (STARTTLS required on it and on every
// other port but the one of TLS from the first byte).
inline constexpr std::uint16_t kRelaySubmissionPort = 587;
inline constexpr std::uint16_t kRelayImplicitTlsPort = 465;

// The relay host ("smarthost") that every remote message goes to instead of
// its domain's exchanger; `host` empty: none.
struct RelaySetting {
  std::string host;  // a host name or an IPv4 address, as given
  std::uint16_t port = kRelaySubmissionPort;
  std::string user;    // empty: no AUTH
  std::string caFile;  // empty: the system's trust store
  bool InUse() const { return !host.empty(); }
  // TLS from the first byte (465) rather than STARTTLS.
  bool ImplicitTls() const { return port == kRelayImplicitTlsPort; }
};

// The one reading of "host[:port]": a host name (letters, digits, "-", "."
// and "_") or a dotted IPv4 address, and a port 1-65535 (587 when none).
// Nothing for anything else; "" is no relay.
std::optional<RelaySetting> ParseRelayHost(std::string_view text);

struct MailLimits {
  std::size_t maxRecipients = 1000;
  std::size_t maxConnections = 500;
  std::size_t maxConnectionsPerClient = 50;
  std::chrono::milliseconds idleLimit = std::chrono::minutes(5);
  std::size_t maxDeliveries = 100;
  RetrySchedule retry = RetrySchedule::Default();
  Pacing pacing = Pacing{};
  DeliveryOptions delivery = DeliveryOptions{};  // chosen with the pacing (PacingChoice)
  std::int64_t maxMessageSize = kMaxMessageSize;
  RelaySetting relay;                   // not in use by default
  bool inboundChecks = true;            // SPF, DKIM and DMARC of untrusted clients' mail
  std::vector<std::string> dnsblZones;  // lower case, no final dot, in the setting's order
};

// "zone[,zone...]": names of letters, digits, "-" and "_" in dot-separated
// labels (blanks around a comma allowed, "" none); nothing for another text.
std::optional<std::vector<std::string>> ParseDnsblZones(std::string_view text);

struct LimitsReading {
  std::optional<MailLimits> limits;  // nothing when a variable is refused
  std::string error;                 // the line that says which and why
};

inline constexpr const char* kSettingsFileName = "zelkomail.conf";

// The settings, in the README's order, each with its default as text.
struct SettingName {
  const char* name;
  const char* defaultText;
};
const std::vector<SettingName>& MailSettingNames();

// The lines of "zelkomail.conf": "NAME=value" with a setting's name, blank
// lines and "#" comments; each value with its line number.
struct SettingsFile {
  std::map<std::string, std::pair<std::string, int>> values;  // line 0: a value checked on its own
  std::string error;  // "zelkomail.conf line N: ..." for the first bad line; nothing is taken then
};
SettingsFile ParseSettingsFile(std::string_view text);
// The file at `path`; a missing one holds nothing. One that is there but
// cannot be read (no right to, a link to such a file or to nothing, a
// folder) is an error: "cannot read PATH: why".
SettingsFile ReadSettingsFile(const std::string& path);

// The defaults, changed by the file's values and, over them, by every
// variable that is set. A value that is not a whole number from 1 to
// 1000000 (0 too for the retry delays) is refused; a value of the file with
// its line: "zelkomail.conf line 3: ZELKOMAIL_PACING is not ...".
LimitsReading LimitsFromSettings(const SettingsFile& file, bool withEnvironment = true);
LimitsReading LimitsFromEnvironment();

// Why a setting was not written into "zelkomail.conf".
enum class SettingWrite { Done, NotASetting, BadValue, BadFile, NotWritten };

struct SettingWritten {
  SettingWrite result = SettingWrite::Done;
  std::string error;  // "" when done: "not a setting: NAME", the value's or the file's
                      // refusal as LimitsFromSettings and ParseSettingsFile word it, or
                      // "cannot write PATH"
};

// The one writer of a setting (qzctl mail set, the window's Mail settings):
// the value is checked on its own as zelkomail checks it, then the file at
// `path` gets "NAME=value" in place of the setting's first line (a later
// line of the same name, which would win, goes) or at its end when it has
// none, replaced whole or not at all. Every other line stays as it is; a
// file that zelkomail would refuse, or that cannot be read, is left alone.
// Writers take the lock file PATH.lock from their reading to their
// replacing, so settings written at once are all kept.
SettingWritten WriteSetting(const std::string& path, const std::string& name, const std::string& value);

// Removes every line of the setting `name` from the file at `path` (the
// default holds again), replaced whole or not at all; Done when it had none.
SettingWritten RemoveSetting(const std::string& path, const std::string& name);

}  // namespace zelko::mail
