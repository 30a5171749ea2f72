// DeliveryMail: one delivery attempt of one queued message (or report) to its
// one recipient. It picks the targets: with a relay host set, always the
// relay (relay_host.h); else the domain's exchangers by preference
// (FindExchangers), or, for a domain without MX records, the domain itself
// (and on the later attempts the domain, count 8, or "mail." and the domain,
// count 9). It tries each address of each in turn (at most 5 exchangers and
// 10 addresses) while the one before could not take the message before its
// transaction began (no connection, a greeting other than 220, a 4xx to
// EHLO/HELO or MAIL); the first that answers otherwise decides, and is the
// one the log names. It returns what came of it and changes no file.
// SettleAttempt hands that outcome to the queue (message_queue.h), the one
// writer of the message's files:
//
//   delivered                 message, retry file and log removed, then QUIT
//                               (or the connection kept for the next message)
//   TLS handshake failed      the same message again at once in clear
//                               text on a new connection (and the exchanger
//                               in clear text for an hour); then as above
//   deferred (after           retry file rewritten, count stepped once, due
//     connecting, or a failed   after its delay
//     name lookup)
//   refused for good (5xx,    given up at once (a report: removed)
//     or a null MX)
//   not attempted (a local    as deferred, "Local Processing Error" in the log
//     problem before it)
//   given up (the tenth       turned into a report to the sender, attempted
//     failure, or count >= 10)  at once
//   report used up (<= -5)    all files removed
//   not due                   the retry file back as it was
//
// A retry file that cannot be written (a full disk) leaves the backup in
// try_backup, and the queue writes it once there is room.
//
// Every problem goes into the message's log; the outcome into the mail log.
//
// Runs in one delivery thread; its watchdog may end it at any moment through
// the shared AttemptControl. Whichever of the two claims the message first
// settles its files; the other writes, copies and removes nothing afterwards,
// so a message ends delivered or with exactly one retry file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mailserver/delivery/client_socket.h"
#include "mailserver/delivery/connection_cache.h"
#include "mailserver/delivery/relay_host.h"
#include "mailserver/dns/exchangers.h"
#include "mailserver/queue/mail_log.h"
#include "mailserver/queue/message_queue.h"
#include "mailserver/queue/retry_schedule.h"
#include "mailserver/queue/try_file.h"
#include "mailserver/tls/tls_setup.h"
#include "platform/clock.h"

namespace zelko::mail {

// Log texts of an attempt (besides the dialogue's own, client_dialogue.h).
inline constexpr std::string_view kBadAddressText = "Local Processing Error(bad e-mail address) : DeliveryMail: Ln 170";
inline constexpr std::string_view kTokenErrorText = "Local Processing Error(token error) : DeliveryMail: Ln 176";
inline constexpr std::string_view kSocketCreateErrorText =
    "Local Processing Error(socket create error) : DeliveryMail: Ln 187";
inline constexpr std::string_view kFileOpenErrorText = "Local Processing Error(file open error) : DeliveryMail Ln 329";
inline constexpr std::string_view kSendFailedMessage = "Mail Send failed. (socket error or local error supposed)";
inline constexpr std::string_view kLocalProcessingError = "Local Processing Error";
inline constexpr std::string_view kTlsHandshakeFailedText = "TLS handshake failed";
// A null MX (RFC 7505): the domain takes no mail; the message is returned at once.
inline constexpr std::string_view kNullMxText = "Domain does not accept mail (null MX)";
inline constexpr std::string_view kNullMxReply = "556 5.1.10 Domain does not accept mail";

// Within one attempt (RFC 5321 5.1): the exchangers tried, and all their
// addresses together.
inline constexpr std::size_t kMaxExchangersPerAttempt = 5;
inline constexpr std::size_t kMaxAddressesPerAttempt = 10;

inline constexpr std::size_t kMessagePieceSize = 256;
inline constexpr std::size_t kReplyReceiveSize = 511;

// What an attempt needs of the server; fixed at start-up.
struct DeliverySettings {
  std::string hostName;    // HELO and "postmaster@%s"
  std::string sendFolder;  // s_spool, where reports are made
  // The exchangers of a domain (FindExchangers); empty: none (the
  // domain's own addresses).
  std::function<Exchangers(std::string_view domain)> lookupMx;
  std::uint16_t smtpPort = 25;
  ClientTimeouts timeouts;
  RetrySchedule retry = RetrySchedule::Default();
  std::string mailLog;          // the mail log (mail_log.h); empty: none
  Clock* clock = &RealClock();  // the stamps of the files and of the log
  // STARTTLS towards exchangers that offer it; null or not set up: the
  // dialogue without it.
  std::shared_ptr<TlsSetup> tls;
  // Where the DKIM keys lie (the working folder; dkim_keys.h); empty: no
  // message is signed.
  std::string dkimFolder;
  // Connections kept between messages (connection_cache.h); null: every
  // message has a connection of its own, which QUIT ends.
  std::shared_ptr<ConnectionCache> connections;
  // The relay host every remote message goes to (relay_host.h); null: each
  // domain's exchanger.
  std::shared_ptr<const RelayHost> relay;
  // Settles the attempts (the scanner's one); null: one made from the
  // fields above for each settling.
  std::shared_ptr<MessageQueue> queue;
  // A report that giving up made, for a sender of this machine: delivered
  // into its mail folder as routing delivers any local copy (true), never
  // over SMTP to this machine; false: attempted as any report. Null: none.
  std::function<bool(const TryRecord& report)> deliverLocally;
};

// Shared by one attempt and its watchdog.
class AttemptControl {
 public:
  // Stop: a server stop, which settles nothing (the backup stays).
  enum class Side { Delivery, Watchdog, Stop };

  // True when `side` holds the message: the first claim wins, and the
  // winner's later claims succeed too.
  bool Claim(Side side);
  bool Claimed(Side side) const;
  // The watchdog ends a running attempt: its connection is shut down, and
  // no further address is tried.
  void Abort();
  bool Aborted();
  // The attempt's connection while it is open.
  void Attach(ClientSocket* socket);

 private:
  std::atomic<int> m_owner{0};  // 0 none, 1 delivery, 2 watchdog, 3 stop
  std::mutex m_mutex;
  ClientSocket* m_socket = nullptr;
  bool m_aborted = false;
};

// What one attempt came to.
struct AttemptOutcome {
  enum class Kind { NotDue, Delivered, Deferred, Refused, NotAttempted, GiveUp, ReportUsedUp };
  Kind kind = Kind::NotDue;
  std::vector<std::string> problems;  // lines for the message's own log, in order
  std::string tryLogText;             // the line written with the rewritten retry file, if any
  bool withNextTry = false;           // the mail log's line names the next try
  std::string relay;                  // "exchanger[address]", or the name that was not found
  std::string reply;                  // the reply or the reason that decided it
  // With TLS set up: the session's version and cipher, or "none" for a
  // dialogue in clear text; without it, empty (the log says nothing).
  std::string tls;
  // Delivered: the connection, still open, and the QUIT that ends it once
  // the files are gone (or, kept for the next message, the exchanger's
  // address and the messages it has carried).
  std::unique_ptr<ClientSocket> connection;
  std::string quit;
  in_addr_t address = 0;
  int connectionUses = 0;
};

// One attempt; see above. Changes no file.
AttemptOutcome DeliveryMail(const TryRecord& record, const DeliverySettings& settings, AttemptControl& control);

// Applies `outcome` through the queue under the attempt's claim (nothing
// when the watchdog holds the message); `record` changes as its files do.
// Its line goes into
// the mail log: delivered or deferred (with the exchanger, its address, the
// reply that decided and the next try time), refused, given up with the
// report made, a report dropped. 0 when nothing was tried (not due, not
// attempted), else 1.
int SettleAttempt(TryRecord& record, AttemptOutcome outcome, const DeliverySettings& settings, AttemptControl& control);

// DeliveryMail, then SettleAttempt.
int DeliverAndSettle(TryRecord& record, const DeliverySettings& settings, AttemptControl& control);

}  // namespace zelko::mail
