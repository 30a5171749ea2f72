// Routing of one received message: for every recipient, in command order,
// the message goes into the mail folders of a local user, into the outbound
// spool for a remote recipient, or back to the sender as a report when the
// recipient's domain names this server but no instance knows the user.
//
// Each recipient is read once, when the client names it (ReadRecipient): its
// parsed address, its class and, for a local one, the mail folders of the
// instances that know the user. Routing takes that reading and never parses
// or looks anything up again, so a DNS answer that changes between two
// lookups cannot turn a recipient that was let in as local into a relayed
// one.
//
// Routing never talks to another mail server: local delivery is a file copy,
// remote recipients get their own copy in s_spool with a retry file, which
// the sender thread picks up. Every file it makes is created exclusively
// under a fresh stamp and flushed to disk before routing returns, so the
// message is safe before the client hears "250". When any recipient's copy
// or report cannot be made, routing removes what it made of the message and
// says so: the client then hears a temporary refusal and keeps the only
// copy.
//
// Runs on the connection thread that received the message; the context is
// read-only and shared.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailserver/context/pacing.h"
#include "mailserver/directory/user_directory.h"
#include "mailserver/dns/exchangers.h"
#include "mailserver/text/mail_address.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace zelko::mail {

inline constexpr std::string_view kUnknownUserText = "RCPT User not Found (RCPT user not Zelko user!!!)";

struct RoutingContext {
  std::string hostName;                     // "postmaster@%s"
  std::vector<std::string> localAddresses;  // this machine's, "%d.%d.%d.%d", at most 10
  std::vector<std::string> localDomains;    // of "localhost.inf", as NormalizeDomainName leaves them
  std::string mailLog;                      // the mail log (mail_log.h); empty: none
  std::string sendFolder;                   // s_spool
  // The exchangers of a domain (FindExchangers); empty: none asked, the
  // domain's own address decides.
  std::function<Exchangers(std::string_view domain)> lookupMx;
  std::chrono::milliseconds recipientWait{Pacing{}.recipient};
  // Called once a message's remote copies are on disk (may be empty).
  std::function<void()> mailQueued;
  Clock* clock = &RealClock();  // names the files, dates the logs, paces
};

// Unavailable: the domain's exchanger could not be asked now. NoMail: the
// domain publishes a null MX (RFC 7505), it takes no mail from anyone.
enum class RecipientClass { Invalid = -1, Remote = 0, Local = 1, Unavailable = 2, NoMail = 3 };

// Local when the domain is listed in "localhost.inf", or when its most
// preferred exchanger (or, without one, the domain) resolves to one of this
// machine's addresses (its list, any address of 127.0.0.0/8, 0.0.0.0);
// NoMail when it publishes a null MX; Unavailable when the DNS server gave
// no answer and the domain's own address is not this machine; an address
// literal or bare address is compared as it stands, without a lookup.
// Invalid when ParseMailAddress refuses the text, or when no address of this
// machine is known and the domain is not listed.
RecipientClass ClassifyRecipient(const RoutingContext& context, std::string_view address);
RecipientClass ClassifyRecipient(const RoutingContext& context, const MailAddress& address);

// The one reading of a RCPT TO address that travels with the message.
struct Recipient {
  std::string text;     // as the transaction keeps it
  MailAddress address;  // its parse
  RecipientClass kind = RecipientClass::Invalid;
  StringList mailboxes;  // Local: the mail folders of the instances that know the user; none: unknown user
};

struct RecipientReading {
  std::optional<Recipient> recipient;  // nothing when `failed`
  bool failed = false;                 // an instance's user file could not be read now
};

// Classifies the domains of one transaction, each once.
using DomainClasses = std::map<std::string, RecipientClass>;

// Classifies `address`, the one parse of `text` (ClassifyRecipient, once a
// domain when `domains` is given) and, for a local recipient, finds the
// mail folders of the instances that know the local part (none when it
// could not be a file name).
RecipientReading ReadRecipient(const RoutingContext& context, std::string_view text, const MailAddress& address,
                               DomainClasses* domains = nullptr);

// Copies the message into the recipient's mail folders, as
// "<local part>.<stamp>" (MakeStamp of `clock`), each flushed to disk; the
// paths of the copies made are added to `copies`. False when a copy could
// not be made.
bool DeliverLocal(std::string_view receivedFile, const Recipient& recipient, Clock& clock,
                  std::vector<std::string>& copies);

// A report (or any message) for `sender` when it is a user of this machine:
// copied into its mail folders as DeliverLocal does (the copies' paths added
// to `copies`). Nothing when the sender is not local; true when delivered,
// or dropped because no instance knows the sender (no folder takes it);
// false when a copy could not be made.
std::optional<bool> DeliverToLocalSender(const RoutingContext& context, const std::string& file,
                                         const std::string& sender, std::vector<std::string>& copies);

// The queued copies of one message for its remote recipients, each with its
// retry file (count 0); a copy gets its log with its first line, at a
// failed attempt, so a copy delivered at once costs a name and a retry file,
// and the message one inode more than its recipients. Every copy is a
// further name of the received file itself (identical bytes need no inode of their own;
// the received file's name goes once routing is done); where the file
// system refuses a link (another one under s_spool), the first copy is
// copied and the others are names of it. Nothing is flushed as it is
// written: Finish makes
// the batch durable before the client hears the reply, file by file for a
// few recipients, with one flush of the file system for many. Queue is false
// when any of a recipient's files could not be written (nothing of it is
// left); the copy's path goes into `queued` when it is given. Abandon
// removes every copy queued so far. Names and times come from `clock`.
class RemoteCopies {
 public:
  RemoteCopies(std::string_view messageFile, std::string_view spoolFolder, Clock& clock);
  ~RemoteCopies();
  RemoteCopies(const RemoteCopies&) = delete;
  RemoteCopies& operator=(const RemoteCopies&) = delete;

  bool Queue(std::string_view from, std::string_view rcpt, std::string* queued = nullptr);
  // False when the flush failed.
  bool Finish();
  void Abandon();
  // True once a copy has been queued.
  bool Queued() const { return m_queued; }

 private:
  std::optional<std::string> NewCopy();

  std::string m_messageFile;
  std::string m_spoolFolder;
  Clock& m_clock;
  UniqueFd m_first;                       // the file every copy is a name of
  bool m_triedLink = false;               // a name of the received file was tried
  std::vector<std::string> m_copies;      // every copy queued
  std::vector<std::string> m_retryFiles;  // written since the last Finish
  bool m_written = false;
  bool m_queued = false;
};

// Routes every recipient, then removes the received file. True when every
// recipient's copy (or report) is on disk: each local copy, queued copy and
// report then goes into the mail log under the received file's name. False
// when one could not be made: nothing of the message is left then (the
// copies made are removed), and the log says "route-failed".
bool RouteMessage(const RoutingContext& context, const std::string& receivedFile, const std::string& sender,
                  const std::vector<Recipient>& recipients);

}  // namespace zelko::mail
