// The checks of received mail in the SMTP transaction; see inbound_gate.h.
#include "mailserver/smtp/inbound_gate.h"

#include <unistd.h>

#include <ctime>
#include <random>

#include "mailserver/auth/dnsbl.h"
#include "mailserver/auth/inbound_checks.h"
#include "mailserver/queue/mail_log.h"
#include "mailserver/smtp/smtp_session.h"
#include "mailserver/spool/spool_io.h"

namespace zelko::mail {
namespace {

// Picks the context's AuthDns factory first, then a budgeted resolver on the query counter. It
// falls back to UnansweredDns, so callers never get null. Each call opens a fresh one.
std::unique_ptr<AuthDns> OpenDns(const MailContext& context) {
  std::unique_ptr<AuthDns> dns;
  if (context.authDns)
    dns = context.authDns();
  else if (context.counters)
    dns = BudgetedDns::Open(context.folders.start, context.counters->dnsQueryCounter);
  if (!dns) dns = std::make_unique<UnansweredDns>();
  return dns;
}

// The share of messages a DMARC pct= picks: 0 to 99.
int Roll() {
  // Seeded once per thread; the distribution gives the 100 values 0 through 99 inclusive.
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<int>(std::uniform_int_distribution<int>(0, 99)(generator));
}

// Writes one "dnsbl-error" log line for each error-code answer of a zone.
void LogErrorCodes(const SmtpConnection& connection, const DnsblVerdict& verdict) {
  const MailContext& context = *connection.context;
  for (const DnsblFinding& finding : verdict.errorCodes)
    WriteMailLog(*context.clock, context.folders.mailLog,
                 MailLogText("dnsbl-error")
                     .Field("client", connection.peerAddressText)
                     .Field("zone", finding.zone)
                     .Field("answer", finding.answer));
}

}  // namespace

// A connection without a context counts as unchecked.
bool IsCheckedClient(const SmtpConnection& connection) {
  return connection.context && !connection.context->relay.IsTrusted(connection.peerAddressText);
}

const char* BlocklistRefusal(const SmtpConnection& connection) {
  // The cache is set to an empty string before any check, so the early return (no zones,
  // unparseable address, trusted client) is remembered and later recipients skip DNS.
  if (!connection.blocklistRefusal) {
    connection.blocklistRefusal.emplace();
    const std::vector<std::string>& zones = connection.context->limits.dnsblZones;
    std::optional<IpAddress> address = ParseIpAddress(connection.peerAddressText);
    if (zones.empty() || !address || !IsCheckedClient(connection)) return nullptr;
    const DnsblVerdict verdict = CheckDnsbl(*OpenDns(*connection.context), *address, zones);
    LogErrorCodes(connection, verdict);
    // Only a listing sets a refusal; error codes are logged but let the client in.
    if (verdict.listing) *connection.blocklistRefusal = DnsblRefusal(*address, verdict.listing->zone);
  }
  // The returned pointer points into the connection's cached string.
  return connection.blocklistRefusal->empty() ? nullptr : connection.blocklistRefusal->c_str();
}

std::string JudgeReceivedMessage(SmtpConnection& connection) {
  // Cleared first so a trusted client or an earlier message leaves no stale verdicts.
  connection.authVerdicts.clear();
  if (!IsCheckedClient(connection)) return {};
  const MailContext& context = *connection.context;
  std::string field;
  std::optional<IpAddress> address = ParseIpAddress(connection.peerAddressText);
  if (context.limits.inboundChecks && address) {
    std::optional<std::string> data = ReadWholeFile(connection.receivedFile);
    // An unreadable received file is removed and refused with a local error.
    if (!data) {
      ::unlink(connection.receivedFile.c_str());
      return reply::kLocalError;
    }
    const InboundClient client{*address, connection.heloName, connection.sender};
    // The context clock's time, or the system time when the clock gives none.
    const std::time_t now = context.clock->Now().value_or(std::time(nullptr));
    const InboundJudgement judgement =
        CheckReceivedMessage(*OpenDns(context), SplitMessage(*data), client, now, Roll());
    connection.authVerdicts = AuthLogValue(judgement.verdicts);
    // A DMARC reject removes the file, and the refusal names the From domain.
    if (judgement.rejected) {
      ::unlink(connection.receivedFile.c_str());
      return DmarcRefusal(judgement.verdicts.dmarc.fromDomain);
    }
    // The field is set only when the checks ran; otherwise stamping runs with an empty field.
    field = AuthenticationResultsField(context.host.hostName, judgement.verdicts);
  }
  // A forged verdict of ours goes even when nothing is checked.
  if (!StampReceivedFile(connection.receivedFile, field, context.host.hostName)) {
    ::unlink(connection.receivedFile.c_str());
    // A stamping failure also removes the file.
    return reply::kLocalError;
  }
  return {};
}

}  // namespace zelko::mail
