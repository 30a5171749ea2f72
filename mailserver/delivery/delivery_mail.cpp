// One delivery attempt; see delivery_mail.h.
#include "mailserver/delivery/delivery_mail.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <vector>

#include "mailserver/delivery/client_dialogue.h"
#include "mailserver/dkim/dkim_keys.h"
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

// An attempt's line: where it went and the reply that decided it.
MailLogText AttemptEvent(std::string_view event, const TryRecord& record, const AttemptOutcome& outcome) {
  MailLogText text = QueuedMessageEvent(event, record);
  if (!outcome.relay.empty()) text.Field("relay", outcome.relay);
  if (!outcome.tls.empty()) text.Field("tls", outcome.tls);
  if (outcome.connectionUses > 0) text.Field("conn_use", outcome.connectionUses);
  return text.Reply("reply", outcome.reply);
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
  ClientEnvelope envelope{settings.hostName, record.from, record.rcpt, tls.context != nullptr};
  if (settings.relay) RelayEnvelope(*settings.relay, envelope);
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
        decisive = step.temporary ? step.logLine : reply;
        // A relay's refusal before MAIL (no STARTTLS, no AUTH we speak, a
        // refused login) is the operator's setting: deferred, never
        // returned, and there is no next address to try.
        if (step.temporary) return DialogueEnd::Failed;
        if (state == ClientState::RsetSent) return DialogueEnd::KeptGone;
        if (BeforeTransaction(state) && (state == ClientState::Greeting || !IsPermanentRefusal(reply)))
          return DialogueEnd::TryNext;
        return IsPermanentRefusal(reply) ? DialogueEnd::Refused : DialogueEnd::Failed;
      case ClientAction::SendMessage:
        if (!SendMessageFile(socket, record, settings, problems)) return DialogueEnd::Failed;
        break;
      case ClientAction::StartTls:
        if (!StartAttemptTls(socket, tls, target, settings, outcome)) return DialogueEnd::TlsFailed;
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
    const std::uint16_t port = settings.relay ? settings.relay->setting.port : settings.smtpPort;
    if (!socket->Connect(address, port, settings.timeouts.connect)) {
      outcome.problems.push_back("Connect failed (" + target + ") : Server no Response.");
    } else if (settings.relay && settings.relay->setting.ImplicitTls() &&
               !StartAttemptTls(*socket, tls, target, settings, outcome)) {
      end = DialogueEnd::TlsFailed;  // TLS from the first byte (465)
    } else {
      ReplyStream replies(*socket, settings.timeouts.read);
      end = HoldDialogue(*socket, replies, record, settings, tls, target, outcome);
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
  // its TLS again. Never so towards the relay, whose TLS is required.
  if (end == DialogueEnd::TlsFailed && !settings.relay)
    settings.tls->NoteFailedHandshake(address, settings.clock->Now().value_or(0));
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

// The relay host with its addresses; or why it cannot be tried.
TargetChoice ChooseRelayTarget(const RelayHost& relay) {
  TargetChoice choice;
  const std::string& name = relay.setting.host;
  if (!relay.problem.empty()) {
    AttemptOutcome outcome = Outcome(Kind::Deferred, "relay not usable: " + relay.problem);
    outcome.relay = name;
    outcome.problems.push_back(outcome.reply);
    choice.instead = std::move(outcome);
    return choice;
  }
  std::optional<HostEntry> host = ResolveHost(name);
  if (host && !host->addresses.empty()) {
    choice.targets.push_back(Target{name, host->addresses});
    return choice;
  }
  AttemptOutcome outcome = Outcome(Kind::Deferred, "name lookup failed");
  outcome.relay = name;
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
      if (last.end == DialogueEnd::TlsFailed && !settings.relay) {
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

// The queue that settles for these settings.
std::shared_ptr<MessageQueue> QueueFor(const DeliverySettings& settings) {
  if (settings.queue) return settings.queue;
  return std::make_shared<MessageQueue>(
      QueueSettings{settings.sendFolder, settings.hostName, settings.mailLog, settings.retry, settings.clock});
}

// The goodbye of a delivered message's connection, once its files are
// gone: kept for the exchanger's next message (the cache says goodbye), or
// QUIT; whatever the peer answers, the message is delivered.
void EndDelivered(AttemptOutcome& outcome, const DeliverySettings& settings, AttemptControl& control) {
  control.Attach(nullptr);
  if (settings.connections) {
    settings.connections->Release(outcome.address, std::move(outcome.connection), outcome.connectionUses);
    return;
  }
  if (outcome.connection->Send(outcome.quit)) outcome.connection->Receive(kReplyReceiveSize, settings.timeouts.read);
  outcome.connection->Close();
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

  if (settings.relay) {
    // Every remote recipient's message goes to the relay; no exchanger is
    // looked up.
    TargetChoice choice = ChooseRelayTarget(*settings.relay);
    if (choice.instead) return std::move(*choice.instead);
    return TryTargets(record, choice.targets, settings, control);
  }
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
  using Settle = Settlement::Kind;
  Settlement settlement;
  settlement.problems = std::move(outcome.problems);
  settlement.tryLogText = outcome.tryLogText;
  settlement.withNextTry = outcome.withNextTry;
  settlement.describe = [&outcome](std::string_view event, const TryRecord& settled) {
    return AttemptEvent(event, settled, outcome);
  };
  int tried = 1;
  switch (outcome.kind) {
    case Kind::NotDue:
      settlement.kind = Settle::PutBack;
      tried = 0;
      break;
    case Kind::Delivered:
      settlement.kind = Settle::Delivered;
      break;
    case Kind::Deferred:
      settlement.kind = Settle::Deferred;
      break;
    case Kind::Refused:
      WriteMailLog(*settings.clock, settings.mailLog, AttemptEvent("refused", record, outcome));
      settlement.kind = Settle::Refused;
      settlement.tryLogText = kSendFailedMessage;
      break;
    case Kind::NotAttempted:
      settlement.kind = Settle::Deferred;
      settlement.problems.push_back(outcome.reply);
      settlement.tryLogText = kLocalProcessingError;
      settlement.withNextTry = true;
      settlement.describe = [&outcome](std::string_view event, const TryRecord& settled) {
        return QueuedMessageEvent(event, settled).Reply("reply", outcome.reply);
      };
      tried = 0;
      break;
    case Kind::GiveUp:
      settlement.kind = Settle::GiveUp;
      break;
    case Kind::ReportUsedUp:
      settlement.kind = Settle::DropReport;
      break;
  }
  Settled settled = QueueFor(settings)->Settle(record, settlement);
  if (outcome.kind == Kind::Delivered) EndDelivered(outcome, settings, control);
  // Giving up made a report, held in try_backup: into the mail folder of a
  // sender of this machine, else its first attempt now.
  if (settled.report) {
    if (settings.deliverLocally && settings.deliverLocally(record)) {
      Settlement delivered;
      delivered.kind = Settlement::Kind::Delivered;
      delivered.describe = [](std::string_view, const TryRecord& report) {
        return QueuedMessageEvent("delivered", report).Field("relay", "local");
      };
      QueueFor(settings)->Settle(record, delivered);
    } else {
      DeliverAndSettle(record, settings, control);
    }
  }
  return tried;
}

int DeliverAndSettle(TryRecord& record, const DeliverySettings& settings, AttemptControl& control) {
  return SettleAttempt(record, DeliveryMail(record, settings, control), settings, control);
}

}  // namespace zelko::mail
