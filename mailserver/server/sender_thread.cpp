// Outbound spool delivery; the scanner and delivery threads come here.
#include "mailserver/server/sender_thread.h"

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

void SenderThread(SenderStop& /*stop*/, const SenderInput& /*input*/) {}

}  // namespace zelko::mail
