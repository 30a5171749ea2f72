#include "manager/gui/gui_clocks.h"

#include <QEventLoop>
#include <QTimer>

namespace zelko {

void EventLoopClock::Sleep(std::chrono::milliseconds duration) {
  const auto wait = duration / m_divisor;
  if (wait.count() <= 0) return;
  QEventLoop loop;
  QTimer timer;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  timer.start(wait);
  // Ends early only when the application quits: every loop is left then.
  loop.exec();
}

void StoppableClock::Sleep(std::chrono::milliseconds duration) {
  std::unique_lock lock(m_mutex);
  m_wake.wait_for(lock, duration / m_divisor, [this] { return m_stopped; });
}

void StoppableClock::Stop() {
  {
    std::lock_guard lock(m_mutex);
    m_stopped = true;
  }
  m_wake.notify_all();
}

bool StoppableClock::Stopped() const {
  std::lock_guard lock(m_mutex);
  return m_stopped;
}

}  // namespace zelko
