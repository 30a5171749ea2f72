// An instance's start and stop through InstanceControl, with a clock that
// does not wait (the web server's side acts at given points of the waits),
// a scripted operator and a port probe answered from a set: the start
// report and its probes, the stop request and the questions it leads to,
// and the pid files, whose stale ids never end another program. Processes
// of the launcher's name are copies of /bin/sleep called "zelko".
#include "manager/core/instance_control.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>

#include "tests/support/child_process.h"
#include "tests/unit/manager/manager_test_support.h"

namespace zelko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::Texts;

// Wait gives back 128 plus the signal number for a killed child, so this is the result expected of
// a process ended with SIGKILL.
constexpr int kKilled = 128 + SIGKILL;

// A control with a clock, operator and probe of its own, for table cases.
struct Fresh {
  // Members start in declaration order, so the clock, operator and probe all exist before control
  // is built from them last. The probe captures this, so a Fresh must stay where it was made.
  explicit Fresh(const ServerListStore& store) : control(op, clock, probe, store) {}
  test::ScriptedClock clock;
  test::TimedOperator op{clock};
  std::set<int> alive;
  // The probe answers true only for ports in alive, so a case opens a port by assigning the set,
  // also from a clock callback.
  std::function<bool(int)> probe = [this](int port) { return alive.count(port) > 0; };
  InstanceControl control;
};

class Control : public test::PartsTest {
 protected:
  // Every test gets an InstanceControl sharing the fixture's operator, clock and probe. It also
  // gets an instance folder "a" whose data subfolder holds the pid files and the stop request.
  void SetUp() override {
    PartsTest::SetUp();
    m_control = std::make_unique<InstanceControl>(m_operator, m_clock, m_probe, *m_store);
    m_folder = temp() / "a";
    fs::create_directories(m_folder / "data");
  }
  fs::path Data(const char* name) const { return m_folder / "data" / name; }
  std::string Folder() const { return m_folder.string(); }
  // A process of the launcher's program, running until ended.
  std::unique_ptr<test::ChildProcess> Launcher() const {
    // Each call starts a fresh child of the sleep copy named "zelko". The test reads how it ended
    // through Wait.
    return std::make_unique<test::ChildProcess>(
        std::vector<std::string>{SleepProgram(temp() / "bin", "zelko").string(), "30"});
  }

  std::unique_ptr<InstanceControl> m_control;
  fs::path m_folder;
};

// --- start -------------------------------------------------------------------

TEST_F(Control, WaitForStartReportTakesTheFirstSignWithinItsProbes) {
  struct Report {
    const char* name;
    const char* text;
    milliseconds at;  // 0: there before the wait
  };
  struct Case {
    const char* what;
    std::vector<Report> reports;
    std::optional<milliseconds> answersAt;  // when the port starts answering
    bool started;
    Texts shown;
    milliseconds waited;
    std::vector<const char*> left;  // the reports still there afterwards
  };
  // Times are the clock's total sleep, in 10 ms steps up to 20 steps. A port answering at 30 ms
  // ends the wait at 40 ms, while a report found at 50 or 190 ms ends it at that moment. A report
  // at 210 ms comes after the last step, so the wait gives up at 200 ms. error.log beats
  // success.log and is removed, leaving success.log behind.
  const Case cases[] = {
      {"success.log", {{"success.log", "Zelko started", 0ms}}, {}, true, {}, 10ms, {}},
      {"error.log", {{"error.log", "Port 8080 is in use", 0ms}}, {}, false, {"Port 8080 is in use"}, 10ms, {}},
      {"error.log before success.log",
       {{"success.log", "", 0ms}, {"error.log", "No user file", 0ms}},
       {},
       false,
       {"No user file"},
       10ms,
       {"success.log"}},
      {"success.log written meanwhile", {{"success.log", "", 50ms}}, {}, true, {}, 50ms, {}},
      {"error.log just before the last probe", {{"error.log", "late", 190ms}}, {}, false, {"late"}, 190ms, {}},
      {"the port answers at once", {}, 0ms, true, {}, 10ms, {}},
      {"the port answers later", {}, 30ms, true, {}, 40ms, {}},
      {"a report after the last probe",
       {{"success.log", "", 210ms}},
       {},
       false,
       {"Can't Starting Zelko Service"},
       200ms,
       {}},
      {"nothing", {}, {}, false, {"Can't Starting Zelko Service"}, 200ms, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh fresh(*m_store);
    for (const Report& report : c.reports) {
      auto write = [this, report] { test::WriteFile(m_source / report.name, report.text); };
      // Reports at 0 ms exist before the wait starts, and later ones are written by the clock when
      // it reaches their time.
      if (report.at == 0ms)
        write();
      else
        fresh.clock.At(report.at, write);
    }
    // An empty answersAt compares false both to and above 0 ms, so in those cases the port never
    // answers.
    if (c.answersAt == 0ms) fresh.alive = {8080};
    if (c.answersAt > 0ms) fresh.clock.At(*c.answersAt, [&fresh] { fresh.alive = {8080}; });
    EXPECT_EQ(fresh.control.WaitForStartReport(m_source.string(), 8080), c.started);
    EXPECT_EQ(fresh.op.Shown(), c.shown);
    EXPECT_EQ(fresh.clock.Slept(), c.waited);
    std::vector<const char*> left;
    for (const char* name : {"success.log", "error.log"})
      if (fs::exists(m_source / name)) left.push_back(name);
    EXPECT_EQ(left, c.left);
    // Clearing after every case lets the next one start with no report files.
    InstanceControl::ClearStartReports(m_source.string());
    EXPECT_FALSE(fs::exists(m_source / "success.log"));
  }
}

TEST_F(Control, StartWithoutTheLauncherTellsWhyAndGivesUp) {
  test::WriteFile(Data("system.end"), "");  // left from a stop nobody took
  // With no launcher in the folder, the operator sees the launch error and then the give-up
  // message after the full report wait. The leftover stop request is still gone.
  EXPECT_EQ(m_control->Start(Folder(), 8080), StartOutcome::NotStarted);
  EXPECT_EQ(m_operator.Shown(), (Texts{"The specified file was not found.", "Can't Starting Zelko Service"}));
  EXPECT_EQ(m_clock.Slept(), 200ms);  // 20 probes, 10 ms after each
  EXPECT_FALSE(fs::exists(Data("system.end")));
}

TEST_F(Control, StartOnATakenPortLaunchesNothing) {
  test::WriteFile(Data("system.end"), "");
  m_alive = {8080};
  // A port already answering ends Start before any launch or wait.
  EXPECT_EQ(m_control->Start(Folder(), 8080), StartOutcome::PortTaken);
  EXPECT_EQ(m_operator.Shown(), Texts{"8080 port alive!!!\nFailed to start service"});
  EXPECT_EQ(m_clock.Slept(), 0ms);
  EXPECT_TRUE(fs::exists(Data("system.end"))) << "no launch, so the old request stays";
}

// --- stop --------------------------------------------------------------------

TEST_F(Control, StopOfAnInstanceThatDoesNotAnswerTouchesNothing) {
  // When the port is silent, Stop succeeds without writing a request or asking anything.
  EXPECT_TRUE(m_control->Stop(Folder(), 8080));
  EXPECT_FALSE(fs::exists(Data("system.end")));
  EXPECT_TRUE(m_operator.Shown().empty());
}

TEST_F(Control, AStopEndsTheParentAndEveryChild) {
  std::unique_ptr<test::ChildProcess> parent = Launcher(), first = Launcher(), second = Launcher();
  test::WriteFile(Data("parent.pid"), std::to_string(parent->pid()) + "\n");
  test::WriteFile(Data("child.pid"), std::to_string(first->pid()) + "\n" + std::to_string(second->pid()) + "\n");
  m_alive = {8080};
  m_clock.At(1010ms, [this] { fs::remove(Data("system.end")); });  // the web server takes the request
  // Even with the request taken, Stop goes on to kill every id in parent.pid and child.pid.
  EXPECT_TRUE(m_control->Stop(Folder(), 8080));
  EXPECT_TRUE(m_operator.Shown().empty()) << m_operator.Shown()[0];
  EXPECT_EQ(m_clock.Slept(), 1010ms);
  for (test::ChildProcess* process : {parent.get(), first.get(), second.get()}) EXPECT_EQ(process->Wait(5s), kKilled);
}

TEST_F(Control, AStopRequestTakenInTimeNeedsNoQuestion) {
  // 11010 ms is when the question would come, so a removal seen at that same moment still counts
  // as taken.
  for (milliseconds takenAt : {1010ms, 4010ms, 11010ms}) {
    SCOPED_TRACE(takenAt.count());
    Fresh fresh(*m_store);
    fresh.clock.At(takenAt, [this] { fs::remove(Data("system.end")); });
    EXPECT_TRUE(fresh.control.RequestStop(Folder()));
    EXPECT_EQ(fresh.clock.Slept(), takenAt);
    EXPECT_TRUE(fresh.op.Shown().empty());
  }
}

TEST_F(Control, AStopRequestNotTakenAsksAfterElevenSecondsAndCancelKeepsIt) {
  m_alive = {8080};
  m_operator.script().QueueAnswer(Answer::Cancel);
  // With Cancel, Stop fails and leaves the request in place.
  EXPECT_FALSE(m_control->Stop(Folder(), 8080));
  EXPECT_EQ(m_operator.Shown(), (Texts{"Service is busy(now shutdowning).\nRetry?", "Stopping service is canceled!"}));
  EXPECT_EQ(m_operator.m_askedAt, std::vector<milliseconds>{11010ms});
  EXPECT_TRUE(fs::exists(Data("system.end")));
}

TEST_F(Control, RetryWaitsTenMoreSecondsAndForceGoesOnToThePidFiles) {
  m_alive = {8080};
  // Trace: Yes retries and asks again at 21010 ms. No leads to the force question at the same
  // moment, and No to that goes back to waiting until 31010 ms. The last Yes forces, and with no
  // parent.pid the stop ends in the id message.
  for (Answer answer : {Answer::Yes, Answer::No, Answer::No, Answer::No, Answer::Yes})
    m_operator.script().QueueAnswer(answer);
  EXPECT_FALSE(m_control->Stop(Folder(), 8080));
  const std::string busy = "Service is busy(now shutdowning).\nRetry?", force = "Do you want stop service force?";
  EXPECT_EQ(m_operator.Shown(), (Texts{busy, busy, force, busy, force, "Can't know process-id of service process"}));
  EXPECT_EQ(m_operator.m_askedAt, (std::vector<milliseconds>{11010ms, 21010ms, 21010ms, 31010ms, 31010ms}));
}

TEST_F(Control, TheStopRequestIsNeverWrittenThroughALink) {
  test::WriteFile(temp() / "precious", "keep");
  fs::create_symlink(temp() / "precious", Data("system.end"));
  m_alive = {8080};
  // A link at the request's name makes Stop fail with the create error and leave the linked file
  // untouched.
  EXPECT_FALSE(m_control->Stop(Folder(), 8080));
  EXPECT_EQ(m_operator.Shown(), Texts{"Can't stop server! (File create error)"});
  EXPECT_EQ(test::ReadFile(temp() / "precious"), "keep");
}

TEST_F(Control, StalePidFilesNeverEndAnotherProgram) {
  test::ChildProcess other({"/bin/sleep", "30"});
  test::WriteFile(Data("parent.pid"), std::to_string(other.pid()) + "\n");
  m_alive = {8080};
  // No to the busy question leads to the force question, and Yes to that reaches the stale
  // parent.pid.
  m_operator.script().QueueAnswer(Answer::No);  // not taken: force
  m_operator.script().QueueAnswer(Answer::Yes);
  EXPECT_FALSE(m_control->Stop(Folder(), 8080));
  EXPECT_EQ(m_operator.Shown().back(), "You must stop service manually, or restart system.");
  EXPECT_EQ(other.Wait(200ms), std::nullopt) << "the stale id was ended";
}

TEST_F(Control, StopParentProcessEndsOnlyTheLaunchersProcessAndTriesTwice) {
  test::ChildProcess other({"/bin/sleep", "30"});
  std::unique_ptr<test::ChildProcess> launcher = Launcher();
  const std::string retry = "Can't stop service!!!\nbut, retry...",
                    manually = "You must stop service manually, or restart system.",
                    noId = "Can't know process-id of service process";
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nothing: no parent.pid
    bool stopped;
    Texts shown;
    milliseconds waited;
  };
  // An empty first line counts as no id, even when a valid launcher id follows it. A non-number or
  // a foreign id is tried twice 1000 ms apart and then left. Only the launcher's own id is killed.
  const Case cases[] = {
      {"no file", std::nullopt, false, {noId}, 0ms},
      {"an empty first line", "\n" + std::to_string(launcher->pid()) + "\n", false, {noId}, 0ms},
      {"not a number", "12ab\n", false, {retry, manually}, 1000ms},
      {"another program's id", std::to_string(other.pid()), false, {retry, manually}, 1000ms},
      {"the launcher's process", std::to_string(launcher->pid()) + "\n", true, {}, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh fresh(*m_store);
    // Every case starts from its own parent.pid, or from none.
    fs::remove(Data("parent.pid"));
    if (c.file) test::WriteFile(Data("parent.pid"), *c.file);
    EXPECT_EQ(fresh.control.StopParentProcess(Folder()), c.stopped);
    EXPECT_EQ(fresh.op.Shown(), c.shown);
    EXPECT_EQ(fresh.clock.Slept(), c.waited);
  }
  EXPECT_EQ(launcher->Wait(5s), kKilled);
  EXPECT_EQ(other.Wait(200ms), std::nullopt) << "the stale id was ended";
}

TEST_F(Control, StopChildProcessesEndsEachListedLauncherProcessUpToAnEmptyLine) {
  // Without child.pid, nothing can be stopped and the operator is told so.
  EXPECT_FALSE(m_control->StopChildProcesses(Folder()));
  EXPECT_EQ(m_operator.Shown(), Texts{"Can't know process-id of service child process"});

  // Clearing the script leaves the next check with only the second call's messages.
  m_operator.script().Clear();
  test::ChildProcess other({"/bin/sleep", "30"});
  std::unique_ptr<test::ChildProcess> first = Launcher(), second = Launcher(), afterGap = Launcher();
  test::WriteFile(Data("child.pid"), std::to_string(first->pid()) + "\n" + std::to_string(other.pid()) + "\nabc\n" +
                                         std::to_string(second->pid()) + "\n\n" + std::to_string(afterGap->pid()));
  // The foreign id and "abc" each show one failure, yet the call succeeds. Reading stops at the
  // empty line, so afterGap is never reached.
  EXPECT_TRUE(m_control->StopChildProcesses(Folder()));
  EXPECT_EQ(m_operator.Shown(), (Texts{"Can't stop service", "Can't stop service"}));
  EXPECT_EQ(first->Wait(5s), kKilled);
  EXPECT_EQ(second->Wait(5s), kKilled);
  EXPECT_EQ(other.Wait(200ms), std::nullopt) << "the stale id was ended";
  EXPECT_EQ(afterGap->Wait(200ms), std::nullopt) << "read past the empty line";
}

}  // namespace
}  // namespace zelko
