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

// TryNext: the exchanger would not take the message now before the
// transaction began (no connection, no greeting, EHLO/HELO or MAIL refused
// for now): the next address, or the next exchanger, may.
// KeptGone: a kept connection broke, or refused RSET, before its next
// message began: a new connection is opened in its place.
enum class DialogueEnd { Delivered, Failed, Refused, TlsFailed, TryNext, KeptGone };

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

// Whole replies of one connection, however its bytes were cut.
class ReplyStream {
 public:
  ReplyStream(ClientSocket& socket, std::chrono::milliseconds limit) : m_socket(socket), m_limit(limit) {}

  // The next whole reply; empty when the peer closed, a receive failed or
  // waited too long, or the reply grew beyond its limit.
  std::string Next() {
    for (;;) {
      if (std::optional<std::string> reply = m_reader.Next()) return std::move(*reply);
      if (m_reader.Pending() >= ReplyReader::kReplyLimit) return {};
      std::string more = m_socket.Receive(kReplyReceiveSize, m_limit);
      if (more.empty()) return {};
      m_reader.Feed(more);
    }
  }

 private:
  ClientSocket& m_socket;
  std::chrono::milliseconds m_limit;
  ReplyReader m_reader;
};

// States before the transaction's MAIL FROM was accepted: a failure there
// leaves the message to the next address or exchanger.
bool BeforeTransaction(ClientState state) {
  switch (state) {
    case ClientState::Greeting:
    case ClientState::HeloSent:
    case ClientState::EhloSent:
    case ClientState::StartTlsSent:
    case ClientState::TlsEhloSent:
    case ClientState::RsetSent:
    case ClientState::MailSent:
      return true;
    default:
      return false;
  }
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
  if (!settings.tls) return tls;
  SharedSslContext context = settings.tls->ClientContext();
  tls.setUp = context != nullptr;
  if (tls.setUp && !settings.tls->HandshakeFailedBefore(address, settings.clock->Now().value_or(0))) {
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

// Holds the dialogue up to the peer's acceptance of the message; the QUIT
// that follows it is left in `quit` for the settling, which first removes
// the queued files: a crash after the acceptance then sends nothing twice
// unless it falls between the acceptance and the removal.
//
// `state` is where the dialogue starts: the greeting of a new connection,
// or RSET sent on a kept one. A failure before the transaction is TryNext
// (for a greeting also a 5xx one, as a "554" greeting only says this
// address serves no mail); a 5xx later is Refused.
DialogueEnd HoldDialogue(ClientSocket& socket, ReplyStream& replies, const TryRecord& record,
                         const DeliverySettings& settings, const AttemptTls& tls, const std::string& target,
                         AttemptOutcome& outcome, ClientState state = ClientState::Greeting) {
  std::vector<std::string>& problems = outcome.problems;
  std::string& decisive = outcome.reply;
  const ClientEnvelope envelope{settings.hostName, record.from, record.rcpt, tls.context != nullptr};
  bool pipelining = false;  // the last EHLO offered it
  int sentAhead = 0;        // commands of a pipelined transaction whose replies are still to come
  auto broken = [&](std::string_view text) {
    problems.emplace_back(text);
    decisive = text;
    if (state == ClientState::RsetSent) return DialogueEnd::KeptGone;
    return BeforeTransaction(state) ? DialogueEnd::TryNext : DialogueEnd::Failed;
  };
  for (;;) {
    std::string reply = replies.Next();
    if (reply.empty()) return broken(kRecvErrorText);
    if (state == ClientState::EhloSent || state == ClientState::TlsEhloSent) pipelining = OffersPipelining(reply);
    ClientStep step = OnReply(state, reply, envelope);
    switch (step.action) {
      case ClientAction::Delivered:
        return DialogueEnd::Delivered;
      case ClientAction::Failed:
        problems.push_back(step.logLine);
        decisive = reply;
        if (state == ClientState::RsetSent) return DialogueEnd::KeptGone;
        if (BeforeTransaction(state) && (state == ClientState::Greeting || !IsPermanentRefusal(reply)))
          return DialogueEnd::TryNext;
        return IsPermanentRefusal(reply) ? DialogueEnd::Refused : DialogueEnd::Failed;
      case ClientAction::SendMessage:
        if (!SendMessageFile(socket, record, settings, problems)) return DialogueEnd::Failed;
        break;
      case ClientAction::StartTls:
        if (!socket.StartTls(tls.context, target, settings.timeouts.read, tls.resume)) {
          problems.emplace_back(kTlsHandshakeFailedText);
          decisive = kTlsHandshakeFailedText;
          return DialogueEnd::TlsFailed;
        }
        outcome.tls = socket.tls()->description();
        if (!socket.Send(step.command)) return broken(kSendErrorText);
        break;
      case ClientAction::Send: {
        if (step.next == ClientState::QuitSent) {
          outcome.quit = step.command;
          decisive = reply;
          return DialogueEnd::Delivered;
        }
        if (sentAhead > 0) {  // went out with MAIL FROM
          --sentAhead;
          break;
        }
        std::string command = std::move(step.command);
        if (pipelining && step.next == ClientState::MailSent) {
          command = PipelinedTransaction(envelope);
          sentAhead = 2;
        }
        if (!socket.Send(command)) return broken(kSendErrorText);
        break;
      }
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

// A kept connection for the exchanger at `address` with RSET sent on it
// (its reply is the dialogue's first); none when there is none, or RSET
// could not be sent on any kept one (their places freed: the attempt then
// opens its own).
ConnectionCache::Lease KeptConnection(in_addr_t address, const DeliverySettings& settings, AttemptControl& control) {
  for (;;) {
    ConnectionCache::Lease lease = settings.connections->Acquire(address);
    if (!lease.socket) return lease;
    control.Attach(lease.socket.get());
    if (lease.socket->Send("RSET\r\n")) return lease;  // its reply is read by the dialogue
    control.Attach(nullptr);
    lease.socket->Close();
    settings.connections->Release(address, nullptr, 0);
  }
}

// What came of one address: the outcome, and how the dialogue ended.
struct AddressTry {
  AttemptOutcome outcome;
  DialogueEnd end = DialogueEnd::Failed;
};

// Connects to `address` of the exchanger `target` (or takes a kept
// connection to it) and holds the dialogue.
AddressTry Attempt(const TryRecord& record, const std::string& target, in_addr_t address,
                   const DeliverySettings& settings, AttemptControl& control) {
  AddressTry tried;
  AttemptOutcome& outcome = tried.outcome;
  DialogueEnd& end = tried.end;
  outcome = Outcome(Kind::Deferred, "connect failed");
  outcome.relay = target + "[" + FormatIPv4(address) + "]";
  outcome.tryLogText = kSendFailedMessage;
  outcome.withNextTry = true;
  outcome.address = address;
  const AttemptTls tls = TlsFor(address, settings);
  if (tls.setUp) outcome.tls = "none";
  ConnectionCache::Lease kept;
  if (settings.connections) kept = KeptConnection(address, settings, control);
  std::unique_ptr<ClientSocket> socket;
  if (kept.socket) {
    socket = std::move(kept.socket);
    if (socket->tls()) outcome.tls = socket->tls()->description();
    ReplyStream replies(*socket, settings.timeouts.read);
    end = HoldDialogue(*socket, replies, record, settings, tls, target, outcome, ClientState::RsetSent);
    // A kept connection that the exchanger dropped says nothing of the
    // exchanger: a new one is tried at once.
    if (end == DialogueEnd::KeptGone) {
      control.Attach(nullptr);
      socket->Close();
      settings.connections->Release(address, nullptr, 0);
      return Attempt(record, target, address, settings, control);
    }
  } else {
    socket = std::make_unique<ClientSocket>();
    if (!socket->valid()) {
      tried.outcome = Outcome(Kind::NotAttempted, std::string(kSocketCreateErrorText));
      return tried;
    }
    control.Attach(socket.get());
    end = DialogueEnd::TryNext;
    if (socket->Connect(address, settings.smtpPort, settings.timeouts.connect)) {
      ReplyStream replies(*socket, settings.timeouts.read);
      end = HoldDialogue(*socket, replies, record, settings, tls, target, outcome);
    } else {
      outcome.problems.push_back("Connect failed (" + target + ") : Server no Response.");
    }
  }
  KeepTlsSession(*socket, address, settings);
  if (end == DialogueEnd::Delivered) {
    outcome.kind = Kind::Delivered;
    outcome.connectionUses = settings.connections ? kept.uses + 1 : 0;
    outcome.connection = std::move(socket);  // the QUIT goes once the files are gone
    return tried;
  }
  control.Attach(nullptr);
  socket->Close();
  if (settings.connections) settings.connections->Release(address, nullptr, 0);
  if (end == DialogueEnd::Refused || (end == DialogueEnd::TryNext && IsPermanentRefusal(outcome.reply)))
    outcome.kind = Kind::Refused;
  // As Postfix does with opportunistic TLS: the exchanger is spoken to in
  // clear text for a while (kHandshakeFailureMemory) rather than failing on
  // its TLS again.
  if (end == DialogueEnd::TlsFailed) settings.tls->NoteFailedHandshake(address, settings.clock->Now().value_or(0));
  return tried;
}

// One exchanger (or the domain, or an address literal) with its addresses.
struct Target {
  std::string name;
  std::vector<in_addr_t> addresses;
};

// The targets of one attempt, in the order they are tried; or, when there
// is nothing to try, the outcome that says why.
struct TargetChoice {
  std::vector<Target> targets;
  std::optional<AttemptOutcome> instead;
};

// The names to try for a domain: its exchangers by preference; without MX
// records the domain itself, and on the later attempts the domain (count 8)
// or "mail." and the domain (count 9).
TargetChoice ChooseTargets(const std::string& domain, std::int32_t tryCount, const DeliverySettings& settings) {
  TargetChoice choice;
  const Exchangers found = settings.lookupMx ? settings.lookupMx(domain) : Exchangers::None();
  std::vector<std::string> names;
  switch (found.kind) {
    case Exchangers::Kind::Null: {
      // RFC 7505: nothing to try, now or later.
      AttemptOutcome outcome = Outcome(Kind::Refused, std::string(kNullMxReply));
      outcome.relay = domain;
      outcome.problems.push_back(std::string(kNullMxText) + " : " + domain);
      choice.instead = std::move(outcome);
      return choice;
    }
    case Exchangers::Kind::NoAnswer: {
      AttemptOutcome outcome = Outcome(Kind::Deferred, "MX lookup failed");
      outcome.relay = domain;
      outcome.problems.push_back("MX lookup failed(" + domain + ")");
      choice.instead = std::move(outcome);
      return choice;
    }
    case Exchangers::Kind::Listed:
      names.assign(found.names.begin(), found.names.begin() + std::min(found.names.size(), kMaxExchangersPerAttempt));
      break;
    case Exchangers::Kind::Implicit:
      names.push_back(tryCount == 9 ? "mail." + domain : domain);
      break;
  }
  std::vector<std::string> unresolved;
  for (const std::string& name : names) {
    std::optional<HostEntry> host = name.empty() ? std::nullopt : ResolveHost(name);
    if (!host || host->addresses.empty()) {
      unresolved.push_back(name);
      continue;
    }
    choice.targets.push_back(Target{name, host->addresses});
  }
  if (!choice.targets.empty()) return choice;
  // An attempt like any other: the count steps once, the next try waits
  // its delay.
  AttemptOutcome outcome = Outcome(Kind::Deferred, "name lookup failed");
  outcome.relay = unresolved.front();
  for (const std::string& name : unresolved)
    outcome.problems.push_back(name.size() >= 200 ? std::string("gethostbyname failed")
                                                  : "gethostbyname failed(" + name + ")");
  choice.instead = std::move(outcome);
  return choice;
}

// Each address of each target in turn, at most kMaxAddressesPerAttempt,
// while the one before left the message to the next (TryNext); a failed
// TLS handshake is tried again at once, in clear text, on a new
// connection. The outcome is the last address's, with the problems of all.
AttemptOutcome TryTargets(const TryRecord& record, const std::vector<Target>& targets, const DeliverySettings& settings,
                          AttemptControl& control) {
  std::vector<std::string> problems;
  AddressTry last;  // stands when the watchdog ended the attempt before any address
  last.outcome = Outcome(Kind::Deferred, "attempt ended");
  last.outcome.tryLogText = kSendFailedMessage;
  std::size_t tried = 0;
  for (const Target& target : targets) {
    for (in_addr_t address : target.addresses) {
      if (tried == kMaxAddressesPerAttempt || control.Aborted()) break;
      ++tried;
      last = Attempt(record, target.name, address, settings, control);
      if (last.end == DialogueEnd::TlsFailed) {
        problems.insert(problems.end(), last.outcome.problems.begin(), last.outcome.problems.end());
        last = Attempt(record, target.name, address, settings, control);
      }
      problems.insert(problems.end(), last.outcome.problems.begin(), last.outcome.problems.end());
      if (last.end != DialogueEnd::TryNext) {
        last.outcome.problems = std::move(problems);
        return std::move(last.outcome);
      }
    }
  }
  last.outcome.problems = std::move(problems);
  return std::move(last.outcome);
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

bool AttemptControl::Aborted() {
  std::lock_guard lock(m_mutex);
  return m_aborted;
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

  if (rcpt->kind != DomainKind::Name) {
    return TryTargets(record, {Target{domain, {rcpt->address}}}, settings, control);
  }
  TargetChoice choice = ChooseTargets(domain, record.tryCount, settings);
  if (choice.instead) return std::move(*choice.instead);
  return TryTargets(record, choice.targets, settings, control);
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
