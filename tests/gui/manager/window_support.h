// What the window tests share: a manager window wired to a document with a
// scripted operator, in a folder and profile store of the test's own.
#pragma once

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <memory>

#include "manager/core/qz_manager_doc.h"
#include "manager/gui/gui_clocks.h"
#include "manager/gui/main_frame.h"
#include "manager/gui/manager_controller.h"
#include "tests/support/scoped_env.h"

namespace zelko::test {

// A window with its document. The registry root is the test's own while the
// window lives; the document records `sourceFolder` (default: the temporary
// folder) and then works in `workFolder` (default: the same).
struct Window {
  explicit Window(int clockDivisor = 1, int refreshDivisor = 1, const QString& sourceFolder = {})
      : registryRoot("ZELKO_REGISTRY_ROOT", temp.filePath("registry").toStdString()),
        clock(clockDivisor),
        previous(QDir::currentPath()) {
    QDir().mkpath(temp.filePath("work"));
    QDir::setCurrent(sourceFolder.isEmpty() ? temp.path() : sourceFolder);
    doc = std::make_unique<CQzManagerDoc>(ProfileStore::ForCurrentUser(), op, clock);
    QDir::setCurrent(temp.filePath("work"));
    controller = std::make_unique<CManagerController>(frame, *doc, op, refreshDivisor);
  }
  ~Window() {
    controller.reset();
    QDir::setCurrent(previous);
  }

  QTemporaryDir temp;
  ScopedEnv registryRoot;
  ScriptedOperator op;
  EventLoopClock clock;
  QString previous;
  CMainFrame frame;
  std::unique_ptr<CQzManagerDoc> doc;
  std::unique_ptr<CManagerController> controller;
};

// Counts the turns of the event loop through a short repeating timer and
// keeps the longest time between two of them.
class TurnMeter {
 public:
  explicit TurnMeter(int intervalMs = 5) {
    m_timer.setInterval(intervalMs);
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      const qint64 now = m_clock.nsecsElapsed();
      if (m_turns > 0) m_longestNs = std::max(m_longestNs, now - m_lastNs);
      m_lastNs = now;
      ++m_turns;
      if (m_onTurn) m_onTurn();
    });
  }
  void Start() {
    m_turns = 0;
    m_longestNs = 0;
    m_clock.start();
    m_lastNs = 0;
    m_timer.start();
  }
  // The gap from the last turn to now counts too (a loop blocked to the end).
  void Stop() {
    m_timer.stop();
    if (m_turns > 0)
      m_longestNs = std::max(m_longestNs, m_clock.nsecsElapsed() - m_lastNs);
    else
      m_longestNs = m_clock.nsecsElapsed();
  }
  int Turns() const { return m_turns; }
  double LongestGapMs() const { return static_cast<double>(m_longestNs) / 1e6; }
  void OnTurn(std::function<void()> onTurn) { m_onTurn = std::move(onTurn); }

 private:
  QTimer m_timer;
  QElapsedTimer m_clock;
  qint64 m_lastNs = 0;
  qint64 m_longestNs = 0;
  int m_turns = 0;
  std::function<void()> m_onTurn;
};

}  // namespace zelko::test
