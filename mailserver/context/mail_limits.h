// The server's limits under load, each a setting with a default and an
// environment variable that changes it when zelkomail starts:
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
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "mailserver/context/mail_constants.h"
#include "mailserver/context/pacing.h"
#include "mailserver/queue/retry_schedule.h"

namespace zelko::mail {

inline constexpr const char* kPacingVariable = "ZELKOMAIL_PACING";

struct MailLimits {
  std::size_t maxRecipients = 1000;
  std::size_t maxConnections = 500;
  std::size_t maxConnectionsPerClient = 50;
  std::chrono::milliseconds idleLimit = std::chrono::minutes(5);
  std::size_t maxDeliveries = 100;
  RetrySchedule retry = RetrySchedule::Default();
  Pacing pacing = Pacing{};
  std::int64_t maxMessageSize = kMaxMessageSize;
};

struct LimitsReading {
  std::optional<MailLimits> limits;  // nothing when a variable is refused
  std::string error;                 // the line that says which and why
};

// The defaults, changed by every variable that is set. A value that is not a
// whole number from 1 to 1000000 (0 too for the retry delays) is refused.
LimitsReading LimitsFromEnvironment();

}  // namespace zelko::mail
