// The stop flag; see stop_flag.h.
#include "platform/stop_flag.h"

namespace zelko {

void StopFlag::Raise() {
  {
    std::lock_guard lock(m_mutex);
    m_raised = true;
  }
  // Notified after the lock is released, so woken waiters do not block at once on the mutex.
  m_wake.notify_all();
}

bool StopFlag::Raised() const {
  std::lock_guard lock(m_mutex);
  return m_raised;
}

void StopFlag::Nudge() {
  {
    std::lock_guard lock(m_mutex);
    m_nudged = true;
  }
  m_wake.notify_all();
}

bool StopFlag::WaitFor(std::chrono::milliseconds limit, Clock& clock) {
  std::unique_lock lock(m_mutex);
  clock.WaitUntil(m_wake, lock, clock.Elapsed() + limit, [this] { return m_raised || m_nudged; });
  // One nudge ends one wait; a wait ended by a nudge or by the limit returns false.
  m_nudged = false;
  return m_raised;
}

}  // namespace zelko
