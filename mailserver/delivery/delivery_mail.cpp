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
