// SenderThread: the thread that delivers the outbound spool. Started once,
// after the listener, for the life of the server.
//
// The server owns a SenderStop and hands it to the thread: every wait of the
// sender goes through SenderStop::WaitFor, so a stop request wakes it at once
// and the server's Stop can join the thread without waiting out a scan
// interval. With it the thread gets the server's context (folders, host
// name, local addresses; read-only, shared) and its counters; threads it
// starts take copies of both pointers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "mailserver/context/mail_context.h"
#include "mailserver/delivery/sender.h"

namespace zelko::mail {

class SenderStop {
 public:
  // Raises the flag and wakes a sender that waits; later waits end at once.
  void Request();
  bool requested() const;
  // Waits at most `limit`; true when a stop was requested before or during
  // the wait.
  bool WaitFor(std::chrono::milliseconds limit);

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_requested = false;
};

struct SenderInput {
  std::shared_ptr<const MailContext> context;
  std::shared_ptr<MailCounters> counters;
};

// The outbound spool's settings from the server's context.
SenderSettings SenderSettingsOf(const MailContext& context);

// Restores interrupted attempts, then scans s_spool and starts a delivery
// for every retry file until `stop`; running attempts are ended unsettled.
void SenderThread(SenderStop& stop, const SenderInput& input);

}  // namespace zelko::mail
