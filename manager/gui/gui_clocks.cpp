// The waits of the window's clocks; see gui_clocks.h. EventLoopClock waits on
// the UI thread, StoppableClock on the worker that owns it.
#include "manager/gui/gui_clocks.h"

#include <QEventLoop>
#include <QTimer>

namespace zelko {

void EventLoopClock::Sleep(std::chrono::milliseconds duration) {
  const auto wait = Shortened(duration);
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

void StoppableClock::Sleep(std::chrono::milliseconds duration) { m_stop.WaitFor(Shortened(duration)); }

}  // namespace zelko
