// The sender thread: the outbound spool's scanner over the server's
// context.
#include "mailserver/server/sender_thread.h"

#include "mailserver/delivery/outbound_spool.h"
#include "mailserver/smtp/route_mail.h"

namespace zelko::mail {

SenderSettings SenderSettingsOf(const MailContext& context) {
  SenderSettings settings;
  settings.sendFolder = context.folders.send;
  settings.backupFolder = context.folders.retryBackup;
  settings.delivery.hostName = context.host.hostName;
  settings.delivery.sendFolder = context.folders.send;
  settings.delivery.lookupMx = ExchangerQueryOf(context);
  settings.delivery.retry = context.limits.retry;
  settings.delivery.mailLog = context.folders.mailLog;
  settings.delivery.clock = context.clock;
  settings.delivery.tls = context.tls;
  settings.delivery.dkimFolder = context.folders.start;
  settings.delivery.relay = MakeRelayHost(context.limits.relay, context.folders.start);
  // A connection carries further messages to its exchanger when the
  // pacing setting chose so; else one connection per message.
  if (context.limits.delivery.keepConnections)
    settings.delivery.connections = std::make_shared<ConnectionCache>(*context.clock);
  // A report to a sender of this machine is local mail.
  settings.delivery.deliverLocally = [routing = RoutingContextOf(context)](const TryRecord& report) {
    std::vector<std::string> copies;
    std::optional<bool> delivered = DeliverToLocalSender(routing, report.file, report.rcpt, copies);
    return delivered.value_or(false);
  };
  settings.maxAttempts = context.limits.maxDeliveries;
  settings.pacing = context.limits.pacing;
  settings.deadlines = context.deadlines;
  return settings;
}

void SenderThread(StopFlag& stop, const SenderInput& input) {
  OutboundSpool spool(SenderSettingsOf(*input.context));
  spool.Run([&stop] { return stop.Raised(); }, [&stop](std::chrono::milliseconds limit) { stop.WaitFor(limit); });
}

}  // namespace zelko::mail
