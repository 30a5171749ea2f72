// One delivery attempt; see delivery_mail.h.
#include "mailserver/delivery/delivery_mail.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <limits>
#include <vector>

#include "mailserver/delivery/client_dialogue.h"
#include "mailserver/delivery/return_mail.h"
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

// Problem lines of one attempt are kept until the attempt settles, so an
// attempt that lost its message to the watchdog writes nothing.
class AttemptLog {
 public:
  AttemptLog(const TryRecord& record, AttemptControl& control) : m_record(record), m_control(control) {}
  void Add(std::string text) { m_lines.push_back(std::move(text)); }
  // Claims the message and writes the kept lines; false when the watchdog
  // holds it.
  bool Settle() {
    if (!m_control.Claim(Side::Delivery)) return false;
    for (const std::string& line : m_lines) AppendLog(m_record.file, line);
    m_lines.clear();
    return true;
  }

 private:
  const TryRecord& m_record;
  AttemptControl& m_control;
  std::vector<std::string> m_lines;
};

void StampNow(TryRecord& record, Clock& clock) { record.time = NowStamp(clock).value_or(record.time); }

// An attempt's line: where it went and the reply that decided it.
MailLogText AttemptEvent(std::string_view event, const TryRecord& record, const std::string& relay,
                         std::string_view reply) {
  MailLogText text = QueuedMessageEvent(event, record);
  if (!relay.empty()) text.Field("relay", relay);
  return text.Reply("reply", reply);
}

// The next try time of a rewritten retry file, as the log shows it.
MailLogText& WithNextTry(MailLogText& text, const TryRecord& record) {
  return text.Field("next_try", StampAsLocalIso(record.time).value_or(record.time));
}

// The time of the next attempt after a failure that stepped the count.
void StampRetry(TryRecord& record, const DeliverySettings& settings) {
  record.time = RetryStamp(*settings.clock, settings.retry, record.tryCount).value_or(record.time);
}

// Reads the stamp as a number; text that is no number reads as 0.
long long StampValue(std::string_view stamp) { return LeadingDecimal(stamp, std::numeric_limits<long long>::max()); }

std::string TargetName(const std::string& domain, std::int32_t tryCount, const DeliverySettings& settings) {
  if (tryCount == 8) return domain;
  if (tryCount == 9) return "mail." + domain;
  std::string exchanger = settings.lookupMx ? settings.lookupMx(domain) : std::string();
  return exchanger.empty() ? domain : exchanger;
}

enum class DialogueEnd { Delivered, Failed, Refused };

// Sends the message file in pieces in SMTP transfer form: whatever the file
// holds, the peer sees CR LF line ends and one end of data (see
// smtp_data.h). A failed piece is logged and the rest is not sent.
bool SendMessageFile(ClientSocket& socket, const TryRecord& record, AttemptLog& log) {
  FilePtr file = OpenFile(record.file, "rb");
  if (!file) {
    log.Add(std::string(kFileOpenErrorText));
    return false;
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
      log.Add(std::string(kPeerNotReceivingText));
      return true;
    }
    if (got == 0 || encoder.Ended()) return true;
  }
}

// Holds the dialogue up to the peer's acceptance of the message; the QUIT
// that follows it is left in `quit` for the caller, who first removes the
// queued files: a crash after the acceptance then sends nothing twice unless
// it falls between the acceptance and the removal.
DialogueEnd HoldDialogue(ClientSocket& socket, const TryRecord& record, const DeliverySettings& settings,
                         AttemptLog& log, std::string& quit, std::string& decisive) {
  const ClientEnvelope envelope{settings.hostName, record.from, record.rcpt};
  ClientState state = ClientState::Greeting;
  for (;;) {
    std::string reply = socket.Receive(kReplyReceiveSize, settings.timeouts.read);
    if (state == ClientState::Greeting && !reply.empty() && GreetingNeedsSecondReceive(reply)) {
      reply = socket.Receive(kReplyReceiveSize, settings.timeouts.read);
    }
    if (reply.empty() && state != ClientState::QuitSent) {
      log.Add(std::string(kRecvErrorText));
      decisive = kRecvErrorText;
      return DialogueEnd::Failed;
    }
    ClientStep step = OnReply(state, reply, envelope);
    switch (step.action) {
      case ClientAction::Delivered:
        return DialogueEnd::Delivered;
      case ClientAction::Failed:
        log.Add(step.logLine);
        decisive = reply;
        return IsPermanentRefusal(reply) ? DialogueEnd::Refused : DialogueEnd::Failed;
      case ClientAction::SendMessage:
        if (!SendMessageFile(socket, record, log)) return DialogueEnd::Failed;
        break;
      case ClientAction::Send:
        if (step.next == ClientState::QuitSent) {
          quit = step.command;
          decisive = reply;
          return DialogueEnd::Delivered;
        }
        if (!socket.Send(step.command)) {
          log.Add(std::string(kSendErrorText));
          decisive = kSendErrorText;
          return DialogueEnd::Failed;
        }
        break;
    }
    state = step.next;
  }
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
  if (!control.Claim(Side::Delivery)) return 1;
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
  if (DeliveryMail(record, settings, control) == 0) {
    StampRetry(record, settings);
    WriteTryFile(record, kLocalProcessingError, *settings.clock);
  }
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

// Connects to the first address of `target` and holds the dialogue.
int Attempt(TryRecord& record, const std::string& target, in_addr_t address, ClientSocket& socket,
            const DeliverySettings& settings, AttemptControl& control) {
  AttemptLog log(record, control);
  DialogueEnd end = DialogueEnd::Failed;
  std::string quit;
  std::string decisive = "connect failed";
  const std::string relay = target + "[" + FormatIPv4(address) + "]";
  if (socket.Connect(address, settings.smtpPort, settings.timeouts.connect)) {
    end = HoldDialogue(socket, record, settings, log, quit, decisive);
  } else {
    log.Add("Connect failed (" + target + ") : Server no Response.");
  }
  if (end == DialogueEnd::Delivered && log.Settle()) {
    RemoveQueuedMessage(record.file);
    // The goodbye; whatever the peer answers, the message is delivered.
    if (socket.Send(quit)) socket.Receive(kReplyReceiveSize, settings.timeouts.read);
  }
  control.Attach(nullptr);
  socket.Close();
  if (!log.Settle()) return 1;
  if (end == DialogueEnd::Delivered) {
    WriteMailLog(*settings.clock, settings.mailLog, AttemptEvent("delivered", record, relay, decisive));
    return 1;
  }
  if (end == DialogueEnd::Refused) {
    WriteMailLog(*settings.clock, settings.mailLog, AttemptEvent("refused", record, relay, decisive));
    return Refused(record, settings, control);
  }
  record.tryCount = StepTryCount(record.tryCount);
  StampRetry(record, settings);
  WriteTryFile(record, kSendFailedMessage, *settings.clock);
  MailLogText text = AttemptEvent("deferred", record, relay, decisive);
  WriteMailLog(*settings.clock, settings.mailLog, WithNextTry(text, record));
  return 1;
}

// Logs a problem that ends the attempt before any dialogue (result 0).
int NotAttempted(const TryRecord& record, const DeliverySettings& settings, AttemptControl& control,
                 std::string_view text) {
  if (!control.Claim(Side::Delivery)) return 0;
  AppendLog(record.file, text);
  WriteMailLog(*settings.clock, settings.mailLog, AttemptEvent("deferred", record, "", text));
  return 0;
}

}  // namespace

bool AttemptControl::Claim(Side side) {
  int mine = side == Side::Delivery ? 1 : 2;
  int expected = 0;
  return m_owner.compare_exchange_strong(expected, mine) || expected == mine;
}

bool AttemptControl::Claimed(Side side) const { return m_owner.load() == (side == Side::Delivery ? 1 : 2); }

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

bool IsDue(const TryRecord& record, Clock& clock) { return IsDueAt(record, NowStamp(clock).value_or("")); }

bool IsDueAt(const TryRecord& record, std::string_view now) { return StampValue(record.time) <= StampValue(now); }

MailLogText QueuedMessageEvent(std::string_view event, const TryRecord& record) {
  MailLogText text(event);
  text.Id(FileNameOf(record.file)).Address("to", record.rcpt).Address("from", record.from);
  if (record.tryCount < 0) text.Field("report", "yes");
  return text.Field("tries", AttemptsMade(record));
}

std::int32_t StepTryCount(std::int32_t count) { return count >= 0 ? count + 1 : count - 1; }

int DeliveryMail(TryRecord& record, const DeliverySettings& settings, AttemptControl& control) {
  if (record.tryCount >= kGiveUpTryCount) return GiveUp(record, settings, control);
  if (record.tryCount <= kDropReportTryCount) {
    if (control.Claim(Side::Delivery)) {
      RemoveQueuedMessage(record.file);
      WriteMailLog(*settings.clock, settings.mailLog,
                   QueuedMessageEvent("report-dropped", record).Field("reason", "tries used up"));
    }
    return 1;
  }
  if (!IsDue(record, *settings.clock)) return 0;

  // Read as the SMTP dialogue and routing read it, so that the domain the
  // relay decision saw is the one delivered to.
  if (record.rcpt.find('@') == std::string::npos) return NotAttempted(record, settings, control, kBadAddressText);
  std::optional<MailAddress> rcpt = ParseMailAddress(record.rcpt);
  if (!rcpt) return NotAttempted(record, settings, control, kTokenErrorText);
  const std::string& domain = rcpt->domain;

  ClientSocket socket;
  if (!socket.valid()) return NotAttempted(record, settings, control, kSocketCreateErrorText);
  control.Attach(&socket);

  in_addr_t address = rcpt->address;
  std::string target = domain;
  if (rcpt->kind == DomainKind::Name) {
    target = TargetName(domain, record.tryCount, settings);
    std::optional<HostEntry> host = target.empty() ? std::nullopt : ResolveHost(target);
    if (!host || host->addresses.empty()) {
      control.Attach(nullptr);
      socket.Close();
      if (!control.Claim(Side::Delivery)) return 1;
      // Settled here, once: the count steps and the next try waits its
      // delay, like any failed attempt (a retry file due at once would be
      // taken by the scanner while this attempt still holds its backup).
      record.tryCount = StepTryCount(record.tryCount);
      record.time = RetryStamp(*settings.clock, settings.retry, record.tryCount).value_or(record.time);
      WriteTryFile(record);
      AppendLog(record.file,
                target.size() >= 200 ? std::string("gethostbyname failed") : "gethostbyname failed(" + target + ")");
      WriteMailLog(*settings.clock, settings.mailLog, AttemptEvent("deferred", record, target, "name lookup failed"));
      return 1;
    }
    address = host->addresses.front();
  }
  return Attempt(record, target, address, socket, settings, control);
}

}  // namespace zelko::mail
