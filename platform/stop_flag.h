// StopFlag: a flag raised once to end another thread's waits (a sender that
// waits for work, a watchdog that waits for its limit, a worker's clock).
// Raise() wakes every waiter at once; a wait that starts after it ends at
// once. WaitFor waits in real time, or on a given clock so that tests with a
// ManualClock need not wait. A nudge ends one wait early, the flag down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/clock.h"

namespace zelko {

class StopFlag {
 public:
  void Raise();
  bool Raised() const;
  // Ends the wait that runs (or the next one) early without raising the
  // flag: a sender that waits for work hears that work has come.
  void Nudge();
  // Waits at most `limit`; true when the flag was raised before or during
  // the wait.
  bool WaitFor(std::chrono::milliseconds limit, Clock& clock = RealClock());

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_raised = false;
  bool m_nudged = false;
};

}  // namespace zelko
