// Fixed values of the mail server: field widths, waits, limits and the texts
// that it shows at start-up (those of the spool are in spool_constants.h).
// Every wait of the dialogue is named here, so its timing can be read in one
// place; waits go through the server's Clock (platform/clock.h) so tests run
// them without waiting.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zelko::mail {

// Names of the server and of its errors.
inline constexpr const char* kServerName = "Zelko Mail Server 1.0";
inline constexpr const char* kErrorCaption = "Zelko Mail Server Error";
inline constexpr const char* kPortInUseText = "port(25) initialization error!!!\nAlready used server port.";
inline constexpr const char* kStartFolderUnreadableText = "cannot read the current folder";

// Listener (the port: common/mail_port.h).
// The system's longest queue of connections not yet accepted: with the
// accept wait, a short queue makes the kernel drop or cookie-answer the
// handshakes of a burst, and those clients are never greeted.
inline constexpr int kListenBacklog = SOMAXCONN;

// Waits (the paced ones are in pacing.h).
inline constexpr std::chrono::minutes kConnectionWatchdogLimit{120};

// Field widths (characters, without the terminating zero byte).
inline constexpr std::size_t kNameWidth = 200;      // HELO name, addresses, message id
inline constexpr std::size_t kHostNameWidth = 199;  // host name
inline constexpr std::size_t kPeerTextWidth = 15;   // "%d.%d.%d.%d"
inline constexpr std::size_t kMaxLocalAddresses = 10;
inline constexpr std::size_t kMachineNameBuffer = 200;

// Reception.
inline constexpr std::int32_t kMaxMessageSize = 3145728;  // the default of ZELKOMAIL_MAX_MESSAGE_SIZE
// Most "Received:" lines a message may carry (RFC 5321 6.3): more is a loop.
inline constexpr int kMaxHops = 50;
inline constexpr std::size_t kCommandReceiveSize = 259;
inline constexpr std::size_t kDataReceiveSize = 260;
// Longest command text kept while waiting for its line end; a client that
// goes past it without CR or LF loses its connection.
inline constexpr std::size_t kMaxCommandText = 64 * 1024;

}  // namespace zelko::mail
