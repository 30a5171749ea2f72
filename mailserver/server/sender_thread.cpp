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
  // Unpaced, a connection carries further messages to its exchanger; the
  // paced default keeps one connection per message.
  if (context.limits.pacing.IsOff()) settings.delivery.connections = std::make_shared<ConnectionCache>(*context.clock);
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
