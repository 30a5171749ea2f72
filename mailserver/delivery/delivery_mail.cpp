// One delivery attempt; see delivery_mail.h.
#include "mailserver/delivery/delivery_mail.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <vector>

#include "mailserver/delivery/client_dialogue.h"
#include "mailserver/delivery/return_mail.h"
#include "mailserver/dkim/dkim_keys.h"
#include "mailserver/spool/spool_constants.h"
#include "mailserver/spool/spool_files.h"
#include "mailserver/text/mail_address.h"
#include "mailserver/text/smtp_data.h"
#include "mailserver/text/stamps.h"
#include "platform/decimal.h"
#include "platform/resolver.h"

namespace zelko::mail {
namespace {

using Side = AttemptControl::Side;

using Kind = AttemptOutcome::Kind;

void StampNow(TryRecord& record, Clock& clock) { record.time = NowStamp(clock).value_or(record.time); }

// An attempt's line: where it went and the reply that decided it.
MailLogText AttemptEvent(std::string_view event, const TryRecord& record, const AttemptOutcome& outcome) {
  MailLogText text = QueuedMessageEvent(event, record);
  if (!outcome.relay.empty()) text.Field("relay", outcome.relay);
  if (!outcome.tls.empty()) text.Field("tls", outcome.tls);
  if (outcome.connectionUses > 0) text.Field("conn_use", outcome.connectionUses);
  return text.Reply("reply", outcome.reply);
}

// The next try time of a rewritten retry file, as the log shows it.
MailLogText& WithNextTry(MailLogText& text, const TryRecord& record) {
  return text.Field("next_try", StampAsLocalIso(record.time).value_or(record.time));
}

// The time of the next attempt after a failure that stepped the count.
void StampRetry(TryRecord& record, const DeliverySettings& settings) {
  record.time = RetryStamp(*settings.clock, settings.retry, record.tryCount).value_or(record.time);
}

std::string TargetName(const std::string& domain, std::int32_t tryCount, const DeliverySettings& settings) {
  if (tryCount == 8) return domain;
  if (tryCount == 9) return "mail." + domain;
  std::string exchanger = settings.lookupMx ? settings.lookupMx(domain) : std::string();
  return exchanger.empty() ? domain : exchanger;
}

enum class DialogueEnd { Delivered, Failed, Refused, TlsFailed };

// The most of a reply read in pieces (EHLO's lines).
constexpr std::size_t kWholeReplyLimit = 8192;

// The DKIM-Signature field for the message, when its From: domain has a
// key in the working folder; made at each attempt, so the spool's file
// stays as it was received.
std::string DkimSignature(const TryRecord& record, const DeliverySettings& settings) {
  if (settings.dkimFolder.empty()) return {};
  DkimKeyring keys = DkimKeyring::Current(settings.dkimFolder);
  if (keys.Empty()) return {};
  return keys.SignatureForFile(record.file, settings.clock->Now().value_or(0)).value_or("");
}

// Sends the message file in pieces in SMTP transfer form: whatever the file
// holds, the peer sees CR LF line ends and one end of data (see
// smtp_data.h), after the DKIM signature when there is one. A failed piece
// is noted and the rest is not sent.
bool SendMessageFile(ClientSocket& socket, const TryRecord& record, const DeliverySettings& settings,
                     std::vector<std::string>& problems) {
  FilePtr file = OpenFile(record.file, "rb");
  if (!file) {
    problems.emplace_back(kFileOpenErrorText);
    return false;
  }
  if (std::string signature = DkimSignature(record, settings); !signature.empty() && !socket.Send(signature)) {
    problems.emplace_back(kPeerNotReceivingText);
    return true;
  }
  char piece[kMessagePieceSize];
  TransferEncoder encoder;
  std::string out;
  for (;;) {
    std::size_t got = std::fread(piece, 1, sizeof piece, file.get());
    out.clear();
    if (got == 0) {
      encoder.Finish(out);
    } else {
      encoder.Feed(std::string_view(piece, got), out);
    }
    if (!out.empty() && !socket.Send(out)) {
      problems.emplace_back(kPeerNotReceivingText);
      return true;
    }
    if (got == 0 || encoder.Ended()) return true;
  }
}

// Holds the dialogue up to the peer's acceptance of the message; the QUIT
// that follows it is left in `quit` for the settling, which first removes
// the queued files: a crash after the acceptance then sends nothing twice
// unless it falls between the acceptance and the removal.
// EHLO's reply has a line per extension: read until its last line.
std::string ReceiveWholeReply(ClientSocket& socket, const DeliverySettings& settings) {
  std::string reply = socket.Receive(kReplyReceiveSize, settings.timeouts.read);
  while (!reply.empty() && !IsWholeReply(reply) && reply.size() < kWholeReplyLimit) {
    std::string more = socket.Receive(kReplyReceiveSize, settings.timeouts.read);
    if (more.empty()) return {};
    reply += more;
  }
  return reply;
}

// The TLS of one attempt: the client's context, when the server has TLS
// set up and this exchanger's handshake never failed, and the exchanger's
// last session, which a new connection offers to resume.
struct AttemptTls {
  SharedSslContext context;
  SharedSslSession resume;
  bool setUp = false;
};

AttemptTls TlsFor(in_addr_t address, const DeliverySettings& settings) {
  AttemptTls tls;
  // The relay's verifying context, always: its TLS is required, never
  // given up for clear text. (No session is resumed: each connection's
  // certificate is verified anew.)
  if (settings.relay) {
    tls.context = settings.relay->tls;
    tls.setUp = true;
    return tls;
  }
  if (!settings.tls) return tls;
  SharedSslContext context = settings.tls->ClientContext();
  tls.setUp = context != nullptr;
  if (tls.setUp && !settings.tls->HandshakeFailedBefore(address)) {
    tls.context = std::move(context);
    tls.resume = settings.tls->ClientSession(address);
  }
  return tls;
}

// After a dialogue over TLS: the session as it stands (its ticket has come
// with the replies) is the one the exchanger's next connection resumes.
void KeepTlsSession(const ClientSocket& socket, in_addr_t address, const DeliverySettings& settings) {
  if (settings.tls && socket.tls()) settings.tls->KeepClientSession(address, socket.tls()->ResumableSession());
}

// The relay's part of the dialogue's values: TLS required, and its login.
void RelayEnvelope(const RelayHost& relay, ClientEnvelope& envelope) {
  envelope.tls = true;
  envelope.relay = true;
  envelope.implicitTls = relay.setting.ImplicitTls();
  envelope.user = relay.setting.user;
  envelope.password = relay.password;
}

// The client's handshake; a failure is noted with its reason (a relay's
// certificate that does not verify, say).
bool StartAttemptTls(ClientSocket& socket, const AttemptTls& tls, const std::string& target,
                     const DeliverySettings& settings, AttemptOutcome& outcome) {
  std::string failure;
  if (!socket.StartTls(tls.context, target, settings.timeouts.read, tls.resume, &failure)) {
    std::string text(kTlsHandshakeFailedText);
    if (settings.relay) text += " with the relay (" + failure + "): neither the credentials nor the message were sent";
    outcome.problems.push_back(text);
    outcome.reply = text;
    return false;
  }
  outcome.tls = socket.tls()->description();
  return true;
}

// `state` is where the dialogue starts: the greeting of a new connection,
// or RSET sent on a kept one (whose reply `first` holds already).
DialogueEnd HoldDialogue(ClientSocket& socket, const TryRecord& record, const DeliverySettings& settings,
                         const AttemptTls& tls, const std::string& target, AttemptOutcome& outcome,
                         ClientState state = ClientState::Greeting, std::string first = {}) {
  std::vector<std::string>& problems = outcome.problems;
  std::string& quit = outcome.quit;
  std::string& decisive = outcome.reply;
  ClientEnvelope envelope{settings.hostName, record.from, record.rcpt, tls.context != nullptr};
  if (settings.relay) RelayEnvelope(*settings.relay, envelope);
  for (;;) {
    std::string reply = !first.empty() ? std::move(first)
                        : state == ClientState::EhloSent || state == ClientState::TlsEhloSent
                            ? ReceiveWholeReply(socket, settings)
                            : socket.Receive(kReplyReceiveSize, settings.timeouts.read);
    first.clear();
    if (state == ClientState::Greeting && !reply.empty() && GreetingNeedsSecondReceive(reply)) {
      reply = socket.Receive(kReplyReceiveSize, settings.timeouts.read);
    }
    if (reply.empty() && state != ClientState::QuitSent) {
      problems.emplace_back(kRecvErrorText);
      decisive = kRecvErrorText;
      return DialogueEnd::Failed;
    }
    ClientStep step = OnReply(state, reply, envelope);
    switch (step.action) {
      case ClientAction::Delivered:
        return DialogueEnd::Delivered;
      case ClientAction::Failed:
        problems.push_back(step.logLine);
        decisive = step.temporary ? step.logLine : reply;
        return IsPermanentRefusal(reply) && !step.temporary ? DialogueEnd::Refused : DialogueEnd::Failed;
      case ClientAction::SendMessage:
        if (!SendMessageFile(socket, record, settings, problems)) return DialogueEnd::Failed;
        break;
      case ClientAction::StartTls:
        if (!StartAttemptTls(socket, tls, target, settings, outcome)) return DialogueEnd::TlsFailed;
        if (!socket.Send(step.command)) {
          problems.emplace_back(kSendErrorText);
          decisive = kSendErrorText;
          return DialogueEnd::Failed;
        }
        break;
      case ClientAction::Send:
        if (step.next == ClientState::QuitSent) {
          quit = step.command;
          decisive = reply;
          return DialogueEnd::Delivered;
        }
        if (!socket.Send(step.command)) {
          problems.emplace_back(kSendErrorText);
          decisive = kSendErrorText;
          return DialogueEnd::Failed;
        }
        break;
    }
    state = step.next;
  }
}

AttemptOutcome Outcome(Kind kind, std::string reason = {}) {
  AttemptOutcome outcome;
  outcome.kind = kind;
  outcome.reply = std::move(reason);
  return outcome;
}

// A kept connection for the exchanger at `address` whose RSET was answered
// with 250 (the reply in `reply`); none when there is none, or every one
// kept had been dropped by the exchanger meanwhile (their places freed: the
// attempt then opens its own).
ConnectionCache::Lease KeptConnection(in_addr_t address, const DeliverySettings& settings, AttemptControl& control,
                                      std::string& reply) {
  for (;;) {
    ConnectionCache::Lease lease = settings.connections->Acquire(address);
    if (!lease.socket) return lease;
    control.Attach(lease.socket.get());
    if (lease.socket->Send("RSET\r\n")) reply = lease.socket->Receive(kReplyReceiveSize, settings.timeouts.read);
    if (reply.starts_with("250")) return lease;
    control.Attach(nullptr);
    lease.socket->Close();
    settings.connections->Release(address, nullptr, 0);
    reply.clear();
  }
}

// Connects to the first address of `target` (or takes a kept connection to
// it) and holds the dialogue.
AttemptOutcome Attempt(const TryRecord& record, const std::string& target, in_addr_t address,
                       std::unique_ptr<ClientSocket> socket, const DeliverySettings& settings,
                       AttemptControl& control) {
  AttemptOutcome outcome = Outcome(Kind::Deferred, "connect failed");
  outcome.relay = target + "[" + FormatIPv4(address) + "]";
  outcome.tryLogText = kSendFailedMessage;
  outcome.withNextTry = true;
  outcome.address = address;
  DialogueEnd end = DialogueEnd::Failed;
  const AttemptTls tls = TlsFor(address, settings);
  if (tls.setUp) outcome.tls = "none";
  ConnectionCache::Lease kept;
  std::string rsetReply;
  if (settings.connections) kept = KeptConnection(address, settings, control, rsetReply);
  if (kept.socket) {
    socket = std::move(kept.socket);
    if (socket->tls()) outcome.tls = socket->tls()->description();
    end = HoldDialogue(*socket, record, settings, tls, target, outcome, ClientState::RsetSent, rsetReply);
  } else {
    control.Attach(socket.get());
    const std::uint16_t port = settings.relay ? settings.relay->setting.port : settings.smtpPort;
    if (!socket->Connect(address, port, settings.timeouts.connect)) {
      outcome.problems.push_back("Connect failed (" + target + ") : Server no Response.");
    } else if (settings.relay && settings.relay->setting.ImplicitTls() &&
               !StartAttemptTls(*socket, tls, target, settings, outcome)) {
      end = DialogueEnd::TlsFailed;  // TLS from the first byte (465)
    } else {
      end = HoldDialogue(*socket, record, settings, tls, target, outcome);
    }
  }
  KeepTlsSession(*socket, address, settings);
  if (end == DialogueEnd::Delivered) {
    outcome.kind = Kind::Delivered;
    outcome.connectionUses = settings.connections ? kept.uses + 1 : 0;
    outcome.connection = std::move(socket);  // the QUIT goes once the files are gone
    return outcome;
  }
  control.Attach(nullptr);
  socket->Close();
  if (settings.connections) settings.connections->Release(address, nullptr, 0);
  if (end == DialogueEnd::Refused) outcome.kind = Kind::Refused;
  // As Postfix does with opportunistic TLS: the next attempt goes in clear
  // text rather than failing on this exchanger's TLS again. Never so towards
  // the relay, whose TLS is required.
  if (end == DialogueEnd::TlsFailed && !settings.relay) settings.tls->NoteFailedHandshake(address);
  return outcome;
}

// Where the report made by giving up waits while its first attempt runs:
// try_backup, beside the backups of the scanner's attempts.
std::string ReportBackupPath(const std::string& reportFile, const DeliverySettings& settings) {
  return TryFilePath(settings.sendFolder + "/" + kRetryBackupFolderName + "/" + FileNameOf(reportFile));
}

// The message becomes a report to its sender, queued before the message
// goes, then attempted at once. When no report can be made, the record,
// still naming the message, goes back to the sender as it is. While the
// attempt runs, the retry file stands in try_backup, not in s_spool: the
// scanner cannot start a second attempt of it, and a crash leaves it to be
// restored.
int GiveUp(TryRecord& record, const DeliverySettings& settings, AttemptControl& control) {
  const TryRecord original = record;
  AppendLog(record.file, "RCPT TO : " + record.rcpt);
  TryRecord report = record;
  report.tryCount = -1;
  report.rcpt = record.from.substr(0, kRcptWidth);
  report.from = "postmaster@" + settings.hostName;
  std::optional<std::string> reportPath = WriteReturnMail(report, settings.sendFolder, *settings.clock);
  if (reportPath) report.file = *reportPath;
  report.backup = ReportBackupPath(report.file, settings);
  WriteMailLog(*settings.clock, settings.mailLog,
               QueuedMessageEvent("gave-up", original)
                   .Field("report_id", FileNameOf(report.file))
                   .Address("report_to", report.rcpt));
  StampNow(report, *settings.clock);
  record = report;
  if (!MakeFolders(settings.sendFolder + "/" + kRetryBackupFolderName) || !WriteTryBackup(report)) {
    // Left to the scanner instead of attempted here.
    record.backup.clear();
    WriteTryFile(record);
    if (reportPath) RemoveQueuedMessage(original.file);
    return 1;
  }
  if (reportPath) {
    RemoveQueuedMessage(original.file);
  } else {
    ::unlink(TryFilePath(original.file).c_str());  // left by a refusal; the backup stands for it now
  }
  DeliverAndSettle(record, settings, control);
  ::unlink(report.backup.c_str());
  return 1;
}

// A 5xx reply: trying again cannot help. A message goes back to its sender
// at once; a report is dropped (a report is never answered by another).
int Refused(TryRecord& record, const DeliverySettings& settings, AttemptControl& control) {
  if (record.tryCount < 0) {
    RemoveQueuedMessage(record.file);
    WriteMailLog(*settings.clock, settings.mailLog,
                 QueuedMessageEvent("report-dropped", record).Field("reason", "refused"));
    return 1;
  }
  // Written first, so a crash in between still gives the message up.
  record.tryCount = kGiveUpTryCount;
  StampNow(record, *settings.clock);
  WriteTryFile(record, kSendFailedMessage, *settings.clock);
  return GiveUp(record, settings, control);
}

// The count stepped, the next try after its delay, the retry file rewritten
// with `text` (when not empty) in the log.
void Defer(TryRecord& record, std::string_view text, const DeliverySettings& settings) {
  record.tryCount = StepTryCount(record.tryCount);
  StampRetry(record, settings);
  if (text.empty()) {
    WriteTryFile(record);
  } else {
    WriteTryFile(record, text, *settings.clock);
  }
}

}  // namespace

bool AttemptControl::Claim(Side side) {
  int mine = static_cast<int>(side) + 1;
  int expected = 0;
  return m_owner.compare_exchange_strong(expected, mine) || expected == mine;
}

bool AttemptControl::Claimed(Side side) const { return m_owner.load() == static_cast<int>(side) + 1; }

void AttemptControl::Abort() {
  std::lock_guard lock(m_mutex);
  m_aborted = true;
  if (m_socket) m_socket->Abort();
}

void AttemptControl::Attach(ClientSocket* socket) {
  std::lock_guard lock(m_mutex);
  m_socket = socket;
  if (m_socket && m_aborted) m_socket->Abort();
}

MailLogText QueuedMessageEvent(std::string_view event, const TryRecord& record) {
  MailLogText text(event);
  text.Id(FileNameOf(record.file)).Address("to", record.rcpt).Address("from", record.from);
  if (record.tryCount < 0) text.Field("report", "yes");
  return text.Field("tries", AttemptsMade(record));
}

AttemptOutcome DeliveryMail(const TryRecord& record, const DeliverySettings& settings, AttemptControl& control) {
  if (record.tryCount >= kGiveUpTryCount) return Outcome(Kind::GiveUp);
  if (record.tryCount <= kDropReportTryCount) return Outcome(Kind::ReportUsedUp);
  if (!IsDue(record, *settings.clock)) return Outcome(Kind::NotDue);

  // Read as the SMTP dialogue and routing read it, so that the domain the
  // relay decision saw is the one delivered to.
  if (record.rcpt.find('@') == std::string::npos) return Outcome(Kind::NotAttempted, std::string(kBadAddressText));
  std::optional<MailAddress> rcpt = ParseMailAddress(record.rcpt);
  if (!rcpt) return Outcome(Kind::NotAttempted, std::string(kTokenErrorText));
  const std::string& domain = rcpt->domain;

  auto socket = std::make_unique<ClientSocket>();
  if (!socket->valid()) return Outcome(Kind::NotAttempted, std::string(kSocketCreateErrorText));
  control.Attach(socket.get());

  in_addr_t address = rcpt->address;
  std::string target = domain;
  if (settings.relay) {
    // Every remote recipient's message goes to the relay; no exchanger is
    // looked up.
    if (!settings.relay->problem.empty()) {
      control.Attach(nullptr);
      socket->Close();
      AttemptOutcome outcome = Outcome(Kind::Deferred, "relay not usable: " + settings.relay->problem);
      outcome.relay = settings.relay->setting.host;
      outcome.problems.push_back(outcome.reply);
      return outcome;
    }
    target = settings.relay->setting.host;
  }
  if (rcpt->kind == DomainKind::Name || settings.relay) {
    if (!settings.relay) target = TargetName(domain, record.tryCount, settings);
    std::optional<HostEntry> host = target.empty() ? std::nullopt : ResolveHost(target);
    if (!host || host->addresses.empty()) {
      control.Attach(nullptr);
      socket->Close();
      // An attempt like any other: the count steps once, the next try waits
      // its delay.
      AttemptOutcome outcome = Outcome(Kind::Deferred, "name lookup failed");
      outcome.relay = target;
      outcome.problems.push_back(target.size() >= 200 ? std::string("gethostbyname failed")
                                                      : "gethostbyname failed(" + target + ")");
      return outcome;
    }
    address = host->addresses.front();
  }
  return Attempt(record, target, address, std::move(socket), settings, control);
}

int SettleAttempt(TryRecord& record, AttemptOutcome outcome, const DeliverySettings& settings,
                  AttemptControl& control) {
  // The watchdog may hold the message already: then it has settled it.
  if (!control.Claim(Side::Delivery)) {
    control.Attach(nullptr);
    if (outcome.connection) {
      outcome.connection->Close();
      if (settings.connections) settings.connections->Release(outcome.address, nullptr, 0);
    }
    return 1;
  }
  Clock& clock = *settings.clock;
  for (const std::string& line : outcome.problems) AppendLog(record.file, line);
  switch (outcome.kind) {
    case Kind::NotDue:
      WriteTryFile(record);  // back as it was
      return 0;
    case Kind::Delivered:
      RemoveQueuedMessage(record.file);
      control.Attach(nullptr);
      if (settings.connections) {
        // Kept for the exchanger's next message (the cache says goodbye).
        settings.connections->Release(outcome.address, std::move(outcome.connection), outcome.connectionUses);
      } else {
        // The goodbye; whatever the peer answers, the message is delivered.
        if (outcome.connection->Send(outcome.quit))
          outcome.connection->Receive(kReplyReceiveSize, settings.timeouts.read);
        outcome.connection->Close();
      }
      WriteMailLog(clock, settings.mailLog, AttemptEvent("delivered", record, outcome));
      return 1;
    case Kind::Deferred: {
      Defer(record, outcome.tryLogText, settings);
      MailLogText text = AttemptEvent("deferred", record, outcome);
      WriteMailLog(clock, settings.mailLog, outcome.withNextTry ? WithNextTry(text, record) : text);
      return 1;
    }
    case Kind::Refused:
      WriteMailLog(clock, settings.mailLog, AttemptEvent("refused", record, outcome));
      return Refused(record, settings, control);
    case Kind::NotAttempted:
      AppendLog(record.file, outcome.reply);
      WriteMailLog(clock, settings.mailLog, QueuedMessageEvent("deferred", record).Reply("reply", outcome.reply));
      Defer(record, kLocalProcessingError, settings);
      WriteMailLog(clock, settings.mailLog,
                   QueuedMessageEvent("next-try", record).Field("next_try", StampAsLocalIso(record.time).value_or("")));
      return 0;
    case Kind::GiveUp:
      return GiveUp(record, settings, control);
    case Kind::ReportUsedUp:
      RemoveQueuedMessage(record.file);
      WriteMailLog(clock, settings.mailLog,
                   QueuedMessageEvent("report-dropped", record).Field("reason", "tries used up"));
      return 1;
  }
  return 1;
}

int DeliverAndSettle(TryRecord& record, const DeliverySettings& settings, AttemptControl& control) {
  return SettleAttempt(record, DeliveryMail(record, settings, control), settings, control);
}

}  // namespace zelko::mail
