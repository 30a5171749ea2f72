// The sender thread: the outbound spool's scanner over the server's
// context.
#include "mailserver/server/sender_thread.h"

#include "mailserver/delivery/sender.h"
#include "mailserver/smtp/route_mail.h"

namespace zelko::mail {

void SenderStop::Request() {
  std::lock_guard lock(m_mutex);
  m_requested = true;
  m_wake.notify_all();
}

bool SenderStop::requested() const {
  std::lock_guard lock(m_mutex);
  return m_requested;
}

bool SenderStop::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  return m_wake.wait_for(lock, limit, [this] { return m_requested; });
}

SenderSettings SenderSettingsOf(const MailContext& context) {
  SenderSettings settings;
  settings.sendFolder = context.folders.send;
  settings.backupFolder = context.folders.retryBackup;
  settings.delivery.hostName = context.host.hostName;
  settings.delivery.sendFolder = context.folders.send;
  settings.delivery.lookupMx = ExchangerLookupOf(context);
  settings.delivery.retry = context.limits.retry;
  settings.delivery.mailLog = context.folders.mailLog;
  settings.maxAttempts = context.limits.maxDeliveries;
  settings.pacing = context.limits.pacing;
  return settings;
}

void SenderThread(SenderStop& stop, const SenderInput& input) {
  OutboundSpool spool(SenderSettingsOf(*input.context));
  spool.Run([&stop] { return stop.requested(); }, [&stop](std::chrono::milliseconds limit) { stop.WaitFor(limit); });
}

}  // namespace zelko::mail
