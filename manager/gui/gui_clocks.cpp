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

void StoppableClock::Sleep(std::chrono::milliseconds duration) { m_stop.WaitFor(duration / m_divisor); }

}  // namespace zelko
