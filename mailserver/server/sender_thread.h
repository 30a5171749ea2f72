// SenderThread: the thread that delivers the outbound spool. Started once,
// after the listener, for the life of the server.
//
// The server owns a StopFlag and hands it to the thread: every wait of the
// sender goes through StopFlag::WaitFor, so a stop request wakes it at once
// and the server's Stop can join the thread without waiting out a scan
// interval. With it the thread gets the server's context (folders, host
// name, local addresses; read-only, shared) and its counters; threads it
// starts take copies of both pointers.
#pragma once

#include <memory>

#include "mailserver/context/mail_context.h"
#include "mailserver/delivery/outbound_spool.h"
#include "platform/stop_flag.h"

namespace zelko::mail {

struct SenderInput {
  std::shared_ptr<const MailContext> context;
  std::shared_ptr<MailCounters> counters;
};

// The outbound spool's settings from the server's context.
SenderSettings SenderSettingsOf(const MailContext& context);

// Restores interrupted attempts, then scans s_spool and starts a delivery
// for every retry file until `stop`; running attempts are ended unsettled.
void SenderThread(StopFlag& stop, const SenderInput& input);

}  // namespace zelko::mail
