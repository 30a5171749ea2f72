// Recipient routing; see recipient_routing.h.
#include "mailserver/routing/recipient_routing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <span>
#include <utility>

#include "mailserver/directory/user_directory.h"
#include "mailserver/queue/mail_log.h"
#include "mailserver/queue/message_queue.h"
#include "mailserver/queue/return_mail.h"
#include "mailserver/queue/try_file.h"
#include "mailserver/spool/spool_files.h"
#include "mailserver/spool/spool_io.h"
#include "mailserver/text/mail_address.h"
#include "mailserver/text/stamps.h"
#include "platform/clock.h"
#include "platform/resolver.h"

namespace zelko::mail {
namespace {

constexpr std::size_t kAddressWidth = 200;

std::optional<std::uint32_t> FirstAddress(const std::string& name) {
  std::optional<HostEntry> host = ResolveHost(name);
  if (!host || host->addresses.empty()) return std::nullopt;
  return host->addresses.front();
}

// A name maker for WriteNewFile: `first` once, then fresh stamps with the
// same prefix.
std::function<std::optional<std::string>()> NamesFrom(Clock& clock, std::string prefix,
                                                      std::optional<std::string> first) {
  return [&clock, prefix = std::move(prefix), first = std::move(first)]() mutable -> std::optional<std::string> {
    std::optional<std::string> stamp = first ? std::exchange(first, std::nullopt) : MakeStamp(clock);
    if (!stamp) return std::nullopt;
    return prefix + *stamp;
  };
}

// The sender read as a recipient, when it is a user of this machine: a
// report to it is local mail. Nothing for a sender elsewhere (or not
// readable now: the report is then queued as before).
std::optional<Recipient> LocalSender(const RoutingContext& context, const std::string& sender) {
  std::optional<MailAddress> address = ParseMailAddress(sender);
  if (!address) return std::nullopt;
  RecipientReading reading = ReadRecipient(context, sender, *address);
  if (!reading.recipient || reading.recipient->kind != RecipientClass::Local) return std::nullopt;
  return reading.recipient;
}

}  // namespace

std::optional<bool> DeliverToLocalSender(const RoutingContext& context, const std::string& file,
                                         const std::string& sender, std::vector<std::string>& copies) {
  std::optional<Recipient> local = LocalSender(context, sender);
  if (!local) return std::nullopt;
  return local->mailboxes.empty() || DeliverLocal(file, *local, *context.clock, copies);
}

namespace {

// The report for a sender of this machine goes into its mail folders as
// routing delivers any local copy; the copy it was made of and the report's
// spool file go. A sender whom no instance knows has none: the report is
// dropped. False when it could not be delivered (nothing of it is left).
bool DeliverReportLocally(const RoutingContext& context, const Recipient& sender, const TryRecord& copy,
                          std::vector<std::string>& localCopies, std::string& delivered) {
  Clock& clock = *context.clock;
  std::optional<std::string> report;
  if (!sender.mailboxes.empty()) report = WriteReturnMail(copy, context.sendFolder, clock);
  bool ok = sender.mailboxes.empty() || (report && DeliverLocal(*report, sender, clock, localCopies));
  if (report) RemoveQueuedMessage(*report);
  RemoveQueuedMessage(copy.file);
  delivered = sender.mailboxes.empty() ? "none" : "local";
  return ok;
}

// The report for an unknown local user, queued (or, for a sender of this
// machine, delivered into its mail folders), with its line for the mail
// log; false when it could not be made (nothing of it is left then).
bool ReturnUnknownUser(const RoutingContext& context, const std::string& receivedFile, const std::string& sender,
                       const Recipient& rcpt, std::string& queuedFile, std::vector<std::string>& localCopies,
                       std::vector<MailLogText>& lines) {
  Clock& clock = *context.clock;
  std::optional<std::string> copy =
      CopyNewFile(context.sendFolder, NamesFrom(clock, "", MakeStamp(clock)), receivedFile);
  if (!copy) return false;
  TryRecord record{
      -1, NowStamp(clock).value_or(""), "postmaster@" + context.hostName, sender.substr(0, kAddressWidth), "", *copy};
  AppendLog(*copy, kUnknownUserText);
  MailLogText line = MailLogText("unknown-user").Id(FileNameOf(receivedFile)).Address("to", rcpt.text);
  if (std::optional<Recipient> local = LocalSender(context, sender)) {
    std::string delivered;
    if (!DeliverReportLocally(context, *local, record, localCopies, delivered)) return false;
    lines.push_back(line.Address("report_to", record.rcpt).Field("delivered", delivered));
    return true;
  }
  // The queue makes the report and queues it before the copy goes (without
  // a report the copy itself goes back), so a crash leaves one or the other.
  MessageQueue queue(QueueSettings{context.sendFolder, context.hostName, context.mailLog, {}, &clock});
  TryRecord queued = record;
  if (!queue.ReturnToSender(queued, false)) {
    RemoveQueuedMessage(*copy);
    return false;
  }
  queuedFile = queued.file;
  lines.push_back(line.Field("report_id", FileNameOf(queued.file)).Address("report_to", record.rcpt));
  return true;
}

// Most retry files that RemoteCopies flushes one by one.
constexpr std::size_t kFlushOneByOne = 8;

// One line per mail folder the message went into: the user, the instance
// (the folder above the mail folder's "data/email") and the file.
void LogLocalCopies(const std::string& receivedFile, const Recipient& rcpt, std::span<const std::string> copies,
                    std::vector<MailLogText>& lines) {
  for (const std::string& copy : copies) {
    lines.push_back(MailLogText("delivered-local")
                        .Id(FileNameOf(receivedFile))
                        .Address("to", rcpt.text)
                        .Field("user", rcpt.address.localPart)
                        .Field("folder", copy.substr(0, copy.find_last_of('/')))
                        .Field("file", FileNameOf(copy)));
  }
}

// ClassifyRecipient, asked once for each domain name of a transaction.
RecipientClass ClassifyOnce(const RoutingContext& context, const MailAddress& address, DomainClasses* domains) {
  if (domains == nullptr) return ClassifyRecipient(context, address);
  auto known = domains->find(address.domain);
  if (known != domains->end()) return known->second;
  RecipientClass kind = ClassifyRecipient(context, address);
  domains->emplace(address.domain, kind);
  return kind;
}

// Where an address found for a recipient lies: this machine (its list,
// loopback, the unspecified address), another one, or nowhere known.
RecipientClass ClassifyAddress(const RoutingContext& context, std::optional<std::uint32_t> found) {
  if (!found) return RecipientClass::Remote;
  std::string text = FormatIPv4(*found);
  std::size_t listedAddresses = 0;
  for (const std::string& own : context.localAddresses) {
    if (own.empty() || listedAddresses == 10) break;
    ++listedAddresses;
    if (::strcasecmp(own.c_str(), text.c_str()) == 0) return RecipientClass::Local;
  }
  if (listedAddresses == 0) return RecipientClass::Invalid;
  // Loopback and the unspecified address reach this machine whatever its
  // list says: sending there over SMTP would deliver to ourselves, again
  // and again.
  const std::uint32_t hostOrder = ntohl(*found);
  if ((hostOrder >> 24) == 127 || hostOrder == 0) return RecipientClass::Local;
  return RecipientClass::Remote;
}

}  // namespace

RecipientClass ClassifyRecipient(const RoutingContext& context, std::string_view address) {
  std::optional<MailAddress> parsed = ParseMailAddress(address);
  if (!parsed) return RecipientClass::Invalid;
  return ClassifyRecipient(context, *parsed);
}

RecipientClass ClassifyRecipient(const RoutingContext& context, const MailAddress& address) {
  const auto& listed = context.localDomains;
  if (std::find(listed.begin(), listed.end(), address.domain) != listed.end()) return RecipientClass::Local;
  if (address.kind != DomainKind::Name) return ClassifyAddress(context, address.address);  // never looked up
  const Exchangers found = context.lookupMx ? context.lookupMx(address.domain) : Exchangers::None();
  if (found.kind == Exchangers::Kind::Null) return RecipientClass::NoMail;
  const std::string preferred = found.Preferred();
  RecipientClass kind = ClassifyAddress(context, FirstAddress(preferred.empty() ? address.domain : preferred));
  // Without the DNS server's answer only "this machine" (the domain's own
  // address, as /etc/hosts gives "localhost") is certain.
  if (found.kind == Exchangers::Kind::NoAnswer && kind != RecipientClass::Local) return RecipientClass::Unavailable;
  return kind;
}

RecipientReading ReadRecipient(const RoutingContext& context, std::string_view text, const MailAddress& address,
                               DomainClasses* domains) {
  Recipient recipient{std::string(text), address, ClassifyOnce(context, address, domains), {}};
  if (recipient.kind == RecipientClass::Local && IsSafeLocalPart(address.localPart)) {
    MailboxLookup found = LookUpMailboxes(address.localPart);
    if (found.failed) return {std::nullopt, true};
    recipient.mailboxes = std::move(found.mailboxes);
  }
  return {std::move(recipient), false};
}

bool DeliverLocal(std::string_view receivedFile, const Recipient& recipient, Clock& clock,
                  std::vector<std::string>& copies) {
  std::optional<std::string> stamp = MakeStamp(clock);
  if (!stamp) return false;
  for (const std::string& folder : recipient.mailboxes) {
    if (!MakeFolders(folder)) return false;
    std::optional<std::string> copy =
        CopyNewFile(folder, NamesFrom(clock, recipient.address.localPart + ".", stamp), receivedFile);
    if (!copy) return false;
    copies.push_back(*copy);
  }
  return true;
}

RemoteCopies::RemoteCopies(std::string_view messageFile, std::string_view spoolFolder, Clock& clock)
    : m_messageFile(messageFile), m_spoolFolder(spoolFolder), m_clock(clock) {}

RemoteCopies::~RemoteCopies() { Finish(); }

std::optional<std::string> RemoteCopies::NewCopy() {
  if (!m_first.valid() && !m_triedLink) {
    m_triedLink = true;
    std::optional<std::string> linked;
    if (MakeFolders(m_spoolFolder))
      linked = LinkNewName(m_messageFile, m_spoolFolder, NamesFrom(m_clock, "", MakeStamp(m_clock)));
    if (linked) {
      m_first.Reset(::open(linked->c_str(), O_RDONLY | O_CLOEXEC));
      return linked;
    }
  }
  if (m_first.valid()) {
    if (auto linked = LinkNewFile(m_first.get(), m_spoolFolder, NamesFrom(m_clock, "", MakeStamp(m_clock))))
      return linked;
  }
  std::optional<std::string> copy =
      CopyNewFile(m_spoolFolder, NamesFrom(m_clock, "", MakeStamp(m_clock)), m_messageFile, false);
  // Later copies are further names of this one while it has a name.
  if (copy) m_first.Reset(::open(copy->c_str(), O_RDONLY | O_CLOEXEC));
  return copy;
}

bool RemoteCopies::Queue(std::string_view from, std::string_view rcpt, std::string* queued) {
  if (m_messageFile.empty() || from.empty() || rcpt.empty()) return false;
  std::optional<std::string> copy = NewCopy();
  if (!copy) return false;
  m_written = true;
  TryRecord record{0,
                   NowStamp(m_clock).value_or(""),
                   std::string(from.substr(0, kAddressWidth)),
                   std::string(rcpt.substr(0, kAddressWidth)),
                   "",
                   *copy};
  if (WriteNewTryFile(record)) {
    m_retryFiles.push_back(TryFilePath(*copy));
    m_copies.push_back(*copy);
    m_queued = true;
    if (queued) *queued = *copy;
    return true;
  }
  RemoveQueuedMessage(*copy);
  return false;
}

bool RemoteCopies::Finish() {
  if (!m_written) return true;
  m_written = false;
  std::vector<std::string> files = std::move(m_retryFiles);
  m_retryFiles.clear();
  // A few files are flushed one by one (the copies' bytes once: they are one
  // file); many at once with one flush of the file system, which also waits
  // for everything else written to it.
  if (files.size() > kFlushOneByOne) return SyncFileSystem(m_spoolFolder);
  bool flushed = !m_first.valid() || ::fsync(m_first.get()) == 0;
  for (const std::string& file : files) flushed = FlushPath(file) && flushed;
  return FlushPath(m_spoolFolder) && flushed;
}

void RemoteCopies::Abandon() {
  for (const std::string& copy : m_copies) RemoveQueuedMessage(copy);
  m_copies.clear();
  m_retryFiles.clear();
  m_written = false;
  m_queued = false;
}

bool RouteMessage(const RoutingContext& context, const std::string& receivedFile, const std::string& sender,
                  const std::vector<Recipient>& recipients) {
  Clock& clock = *context.clock;
  Pause(clock, context.recipientWait);
  RemoteCopies remote(receivedFile, context.sendFolder, clock);
  std::vector<std::string> localCopies, reports;
  std::vector<MailLogText> lines;  // written once every copy is safe
  bool routed = true;
  for (std::size_t i = 0; i < recipients.size() && routed; ++i) {
    const Recipient& rcpt = recipients[i];
    switch (rcpt.kind) {
      case RecipientClass::Remote:
      case RecipientClass::NoMail:         // refused at RCPT TO; the attempt reports it
      case RecipientClass::Unavailable: {  // the sender asks the DNS again
        std::string queued;
        routed = remote.Queue(sender, rcpt.text, &queued);
        if (routed)
          lines.push_back(MailLogText("queued")
                              .Id(FileNameOf(receivedFile))
                              .Address("to", rcpt.text)
                              .Field("queue_id", FileNameOf(queued)));
        break;
      }
      case RecipientClass::Local:
        if (!rcpt.mailboxes.empty()) {
          std::size_t before = localCopies.size();
          routed = DeliverLocal(receivedFile, rcpt, clock, localCopies);
          LogLocalCopies(receivedFile, rcpt, std::span(localCopies).subspan(before), lines);
        } else if (!sender.empty()) {
          std::string report;
          routed = ReturnUnknownUser(context, receivedFile, sender, rcpt, report, localCopies, lines);
          if (routed && !report.empty()) reports.push_back(report);
        }
        break;
      case RecipientClass::Invalid:
        break;
    }
    if (routed && i + 1 < recipients.size()) Pause(clock, context.recipientWait);
  }
  // Every copy is on disk before the client hears "250"; else none is left.
  routed = routed && remote.Finish();
  if (!routed) {
    remote.Abandon();
    for (const std::string& copy : localCopies) ::unlink(copy.c_str());
    for (const std::string& report : reports) RemoveQueuedMessage(report);
    lines = {MailLogText("route-failed").Id(FileNameOf(receivedFile))};
  }
  WriteMailLog(clock, context.mailLog, lines);  // one write, also for a thousand copies
  if (routed && remote.Queued() && context.mailQueued) context.mailQueued();
  ::unlink(receivedFile.c_str());
  return routed;
}

}  // namespace zelko::mail
