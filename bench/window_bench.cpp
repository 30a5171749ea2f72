// window_bench: the longest time between two turns of the manager window's
// event loop while the status refresh probes 50 instances and while a stop
// polls for a request nobody takes (ten polls, then the question, answered
// Cancel). Each is measured twice on the same core operation:
//   ours:    the window as it runs: the refresh on a worker thread, the stop
//            on the UI thread with waits that keep handling events;
//   blocking: the operation called directly on the UI thread with a clock
//            that sleeps, the way the window used to wait.
// The instances listen for real (every other one) on this machine's address:
// run it inside the isolation harness (bench/window_bench.sh does).
//
// usage: window_bench [--divisor N]   (N shortens every wait; default 1)
#include <QApplication>
#include <QDir>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <cstdio>
#include <memory>
#include <vector>

#include "manager/core/qz_manager_doc.h"
#include "manager/gui/gui_clocks.h"
#include "manager/gui/main_frame.h"
#include "manager/gui/manager_controller.h"
#include "tests/gui/manager/window_support.h"

namespace zelko {
namespace {

// The blocking design's clock: sleeps on the calling thread.
class BlockingClock final : public Clock {
 public:
  explicit BlockingClock(int divisor) : m_divisor(divisor) {}
  std::optional<std::time_t> Now() override { return m_system.Now(); }
  std::optional<std::tm> LocalTime(std::time_t when) override { return m_system.LocalTime(when); }
  void Sleep(std::chrono::milliseconds duration) override { m_system.Sleep(duration / m_divisor); }

 private:
  SystemClock m_system;
  int m_divisor;
};

struct Figures {
  double longestGapMs;
  double durationMs;
  int turns;
};

// A document in a folder of its own with `count` instances on free ports,
// every other one listening.
struct Setup {
  Setup(Clock& clock, int count) {
    qputenv("ZELKO_REGISTRY_ROOT", temp.filePath("registry").toLocal8Bit());
    QDir::setCurrent(temp.path());
    doc = std::make_unique<CQzManagerDoc>(ProfileStore::ForCurrentUser(), op, clock);
    doc->InitialUpdate(false);
    for (int i = 0; i < count; ++i) {
      auto server = std::make_unique<QTcpServer>();
      server->listen(QHostAddress::Any, 0);
      const int port = server->serverPort();
      if (i % 2 == 1) server->close();
      const QString folder = temp.filePath(QString("site%1").arg(i));
      QDir().mkpath(folder + "/data");
      doc->Installer().AddInstance(folder.toStdString(), port, "", true);
      servers.push_back(std::move(server));
    }
  }
  QTemporaryDir temp;
  ScriptedOperator op;
  std::unique_ptr<CQzManagerDoc> doc;
  std::vector<std::unique_ptr<QTcpServer>> servers;
};

template <typename Run>
Figures Measure(Run run) {
  test::TurnMeter meter(2);
  QElapsedTimer elapsed;
  meter.Start();
  QEventLoop settle;  // a few turns before, so the meter is running
  QTimer::singleShot(20, &settle, &QEventLoop::quit);
  settle.exec();
  elapsed.start();
  run();
  const double duration = static_cast<double>(elapsed.nsecsElapsed()) / 1e6;
  meter.Stop();
  return {meter.LongestGapMs(), duration, meter.Turns()};
}

void Print(const char* operation, const char* design, const Figures& f) {
  std::printf("| %-22s | %-8s | %10.1f | %10.0f | %6d |\n", operation, design, f.longestGapMs, f.durationMs, f.turns);
  std::fflush(stdout);
}

Figures RefreshOurs(int divisor) {
  EventLoopClock clock(divisor);
  Setup setup(clock, 50);
  CMainFrame frame;
  CManagerController controller(frame, *setup.doc, setup.op, divisor);
  frame.show();
  return Measure([&] {
    QSignalSpy done(&controller, &CManagerController::refreshFinished);
    controller.StartRefresh();
    done.wait(600000);
  });
}

Figures RefreshBlocking(int divisor) {
  BlockingClock clock(divisor);
  Setup setup(clock, 50);
  return Measure([&] { setup.doc->RefreshStatus(); });
}

Figures StopOurs(int divisor) {
  EventLoopClock clock(divisor);
  Setup setup(clock, 1);
  setup.op.QueueAnswer(Answer::Cancel);
  CMainFrame frame;
  CManagerController controller(frame, *setup.doc, setup.op, divisor);
  frame.show();
  frame.view()->SelectRow(0);
  return Measure([&] { controller.RunCommand(Command::Stop); });
}

Figures StopBlocking(int divisor) {
  BlockingClock clock(divisor);
  Setup setup(clock, 1);
  setup.op.QueueAnswer(Answer::Cancel);
  return Measure([&] { setup.doc->Stop(setup.doc->List().At(0)); });
}

}  // namespace
}  // namespace zelko

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  int divisor = 1;
  for (int i = 1; i + 1 < argc; ++i)
    if (QString(argv[i]) == "--divisor") divisor = std::max(1, QString(argv[i + 1]).toInt());
  std::printf("waits divided by %d\n\n", divisor);
  std::printf("| %-22s | %-8s | %10s | %10s | %6s |\n", "operation", "design", "gap (ms)", "total (ms)", "turns");
  std::printf("|%s|%s|%s|%s|%s|\n", "------------------------", "----------", "------------", "------------",
              "--------");
  using namespace zelko;
  Print("refresh, 50 instances", "ours", RefreshOurs(divisor));
  Print("refresh, 50 instances", "blocking", RefreshBlocking(divisor));
  Print("stop that polls", "ours", StopOurs(divisor));
  Print("stop that polls", "blocking", StopBlocking(divisor));
  return 0;
}
