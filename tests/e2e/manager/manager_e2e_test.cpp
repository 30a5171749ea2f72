// The manager's commands with real processes, build/dist as the source
// folder and a working folder of the test's own: install from the built
// zelko.cab, start through the launcher, HTTP, stop through the stop request
// and the pid files, the start report, a web server that never takes the
// request, the mail and chat servers, an information change, a removal of a
// running instance, and qzctl itself. Runs inside the isolation harness.
#include <gtest/gtest.h>
#include <signal.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "manager/core/qz_manager_doc.h"
#include "platform/process.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tcp.h"
#include "tests/support/temp_dir.h"

namespace zelko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

// The real clock until told to stop waiting (then waits only count).
class SwitchClock final : public Clock {
 public:
  std::optional<std::time_t> Now() override { return m_real.Now(); }
  std::optional<std::tm> LocalTime(std::time_t when) override { return m_real.LocalTime(when); }
  void Sleep(std::chrono::milliseconds duration) override {
    if (m_instant) {
      m_counted += duration;
      return;
    }
    m_real.Sleep(duration);
  }
  bool m_instant = false;
  std::chrono::milliseconds m_counted{0};

 private:
  SystemClock m_real;
};

class CountingOperator final : public Operator {
 public:
  explicit CountingOperator(SwitchClock& clock) : m_clock(clock) {}
  void Inform(const std::string& text) override { m_script.Inform(text); }
  Answer Ask(const std::string& text, Buttons buttons) override {
    m_askedAt.push_back(m_clock.m_counted);
    return m_script.Ask(text, buttons);
  }
  ScriptedOperator m_script;
  std::vector<std::chrono::milliseconds> m_askedAt;

 private:
  SwitchClock& m_clock;
};

std::vector<pid_t> ReadPids(const fs::path& path) {
  std::vector<pid_t> pids;
  std::ifstream in(path);
  for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

bool PortAnswers(int port) { return test::TcpClient("127.0.1.1", port).connected(); }

std::string Fetch(int port, const std::string& path) {
  test::TcpClient client("127.0.1.1", port);
  client.Send("GET " + path + " HTTP/1.0\r\n\r\n");
  std::string reply;
  for (std::string part; !(part = client.ReadLine(5000)).empty();) reply += part;
  return reply;
}

class ManagerE2e : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::TempDirTest::SetUp();
    m_work = temp() / "work";
    fs::create_directories(m_work);
    m_previous = fs::current_path();
    // The manager is started in the source folder, then works in its own.
    fs::current_path(ZELKO_DIST_DIR);
    m_doc = std::make_unique<CQzManagerDoc>(ProfileStore::ForCurrentUser(), m_operator, m_clock);
    fs::current_path(m_work);
    m_doc->InitialUpdate(false);
    m_operator.m_script.Clear();
  }
  void TearDown() override {
    for (const fs::path& folder : m_folders)
      for (const char* file : {"parent.pid", "child.pid"})
        for (pid_t pid : ReadPids(folder / "data" / file))
          if (ProcessRunsProgram(pid, "zelko")) ::kill(pid, SIGKILL);
    fs::current_path(m_previous);
    test::TempDirTest::TearDown();
  }

  // Installs a new instance; its row is the one the commands act on.
  fs::path Install(int port, const std::string& name = "site") {
    fs::path folder = temp() / name;
    m_folders.push_back(folder);
    EXPECT_TRUE(m_doc->Installer().Install(folder.string(), port, "e2e " + name));
    m_row = m_doc->Rows().size() - 1;
    m_operator.m_script.Clear();
    return folder;
  }
  std::vector<pid_t> InstancePids(const fs::path& folder) const {
    std::vector<pid_t> pids = ReadPids(folder / "data" / "parent.pid");
    for (pid_t child : ReadPids(folder / "data" / "child.pid")) pids.push_back(child);
    return pids;
  }
  // The entry of the row the commands act on (m_row).
  const CServerEntry* Entry() const { return m_doc->List().At(m_row); }
  Row Selected() const { return ShowRow(*Entry()); }
  // Starts the selected instance and waits until it serves with its pid
  // files written. A start report that comes after the manager's 20 probes
  // (a loaded machine) ends in "Can't Starting Zelko Service"; the instance
  // still comes up and the next refresh shows it.
  void StartSelected(const fs::path& folder, int port) {
    StartOutcome outcome = m_doc->Start(Entry());
    if (outcome != StartOutcome::Started) {
      ASSERT_EQ(outcome, StartOutcome::NotStarted);
      ASSERT_EQ(m_operator.m_script.Shown(), Texts{"Can't Starting Zelko Service"});
      m_operator.m_script.Clear();
      ASSERT_TRUE(test::WaitFor([&] { return PortAnswers(port); }, 10s));
      m_doc->RefreshStatus();
      fs::remove(m_work / "success.log");
    }
    ASSERT_EQ(Selected().status, "Running");
    ASSERT_TRUE(test::WaitFor([&] { return PortAnswers(port); }, 10s));
    ASSERT_TRUE(test::WaitFor(
        [&] {
          return !ReadPids(folder / "data" / "parent.pid").empty() && !ReadPids(folder / "data" / "child.pid").empty();
        },
        10s));
  }
  bool AllGone(const std::vector<pid_t>& pids) const {
    return test::WaitFor(
        [&] {
          for (pid_t pid : pids)
            if (ProcessRuns(pid)) return false;
          return true;
        },
        5s);
  }

  fs::path m_work, m_previous;
  std::vector<fs::path> m_folders;
  SwitchClock m_clock;
  CountingOperator m_operator{m_clock};
  std::unique_ptr<CQzManagerDoc> m_doc;
  size_t m_row = 0;  // the row the commands act on
};

TEST_F(ManagerE2e, InstallStartServeStopAndEveryProcessIsGone) {
  const int port = test::UnusedPort();
  fs::path folder = Install(port);
  EXPECT_TRUE(fs::exists(folder / "www" / "index.html"));
  ASSERT_EQ(Selected().status, "Stop");
  // A report left from an earlier start is deleted before the launch.
  test::WriteFile(m_work / "error.log", "stale report");
  StartSelected(folder, port);
  EXPECT_TRUE(m_operator.m_script.Shown().empty()) << m_operator.m_script.Shown()[0];
  EXPECT_FALSE(fs::exists(m_work / "error.log"));
  EXPECT_NE(Fetch(port, "/").find("200"), std::string::npos);
  std::vector<pid_t> pids = InstancePids(folder);
  ASSERT_GE(pids.size(), 2u);

  m_doc->Stop(Entry());
  EXPECT_TRUE(m_operator.m_script.Shown().empty()) << m_operator.m_script.Shown()[0];
  EXPECT_EQ(Selected().status, "Stop");
  EXPECT_FALSE(fs::exists(folder / "data" / "system.end")) << "the web server took the request";
  EXPECT_TRUE(AllGone(pids));
  EXPECT_FALSE(PortAnswers(port));
}

TEST_F(ManagerE2e, TheStartReportsErrorIsShownAndTaken) {
  const int port = test::UnusedPort();
  ASSERT_TRUE(m_doc->Installer().AddInstance((temp() / "never-installed").string(), port, "", true));
  m_row = m_doc->Rows().size() - 1;
  EXPECT_EQ(m_doc->Start(Entry()), StartOutcome::NotStarted);
  EXPECT_EQ(m_operator.m_script.Shown(), Texts{"Instance folder not found: " + (temp() / "never-installed").string()});
  EXPECT_FALSE(fs::exists(m_work / "error.log"));
  EXPECT_EQ(Selected().status, "Stop");
}

TEST_F(ManagerE2e, AWebServerThatNeverTakesTheRequestIsEndedOnlyWhenForced) {
  const int port = test::UnusedPort();
  fs::path folder = Install(port);
  StartSelected(folder, port);
  std::vector<pid_t> pids = InstancePids(folder);
  // Frozen, it still accepts connections (the kernel completes them) but
  // never looks at the request.
  for (pid_t pid : pids) ::kill(pid, SIGSTOP);
  m_clock.m_instant = true;
  m_operator.m_script.QueueAnswer(Answer::No);
  m_operator.m_script.QueueAnswer(Answer::Yes);
  EXPECT_TRUE(m_doc->Control().Stop(folder.string(), port));
  EXPECT_EQ(m_operator.m_script.Shown(),
            (Texts{"Service is busy(now shutdowning).\nRetry?", "Do you want stop service force?"}));
  EXPECT_EQ(m_operator.m_askedAt[0], 11010ms);
  EXPECT_TRUE(AllGone(pids));
  EXPECT_TRUE(fs::exists(folder / "data" / "system.end")) << "nobody took it";
  // The next start clears the old request before launching; the killed
  // processes' socket may take a moment to close on a loaded machine.
  m_clock.m_instant = false;
  m_operator.m_script.Clear();
  ASSERT_TRUE(test::WaitFor([&] { return !PortAnswers(port); }, 10s));
  StartSelected(folder, port);
  EXPECT_FALSE(fs::exists(folder / "data" / "system.end"));
  m_doc->Stop(Entry());
  EXPECT_EQ(Selected().status, "Stop");
}

TEST_F(ManagerE2e, MailAndChatServersStartAndStopFromTheirRows) {
  const int mailPort = test::UnusedPort();
  test::ScopedEnv mailPortVariable("ZELKOMAIL_PORT", std::to_string(mailPort));
  fs::current_path(ZELKO_DIST_DIR);
  m_doc = std::make_unique<CQzManagerDoc>(ProfileStore::ForCurrentUser(), m_operator, m_clock);
  fs::current_path(m_work);
  m_doc->InitialUpdate(false);
  ASSERT_GE(m_doc->Rows().size(), 2u);
  const struct {
    const AuxServer& server;
    int port;
  } servers[] = {{kMailServer, mailPort}, {kChatServer, 2062}};
  for (const auto& s : servers) {
    SCOPED_TRACE(std::string(s.server.programName));
    size_t row = *m_doc->List().IndexOf(s.server);
    EXPECT_EQ(m_doc->Rows()[row].port, PortText(s.port));
    m_row = row;
    ASSERT_EQ(m_doc->Start(Entry()), StartOutcome::ServerStarted);
    EXPECT_EQ(m_doc->Rows()[row].status, "Running");
    pid_t pid = *m_doc->AuxServers().ProcessOf(s.server);
    EXPECT_EQ(test::ReadFile(m_doc->AuxServers().PidPath(s.server)), std::to_string(pid));
    ASSERT_TRUE(test::WaitFor([&] { return PortAnswers(s.port); }, 10s));

    // A later manager finds it through its pid file.
    ScriptedOperator quiet;
    fs::current_path(ZELKO_DIST_DIR);
    CQzManagerDoc later(ProfileStore::ForCurrentUser(), quiet, m_clock);
    fs::current_path(m_work);
    later.InitialUpdate(false);
    EXPECT_EQ(later.AuxServers().ProcessOf(s.server), pid);
    EXPECT_TRUE(quiet.Shown().empty());

    m_doc->Stop(Entry());
    EXPECT_EQ(m_doc->Rows()[row].status, "Stop");
    EXPECT_TRUE(AllGone({pid}));
    EXPECT_TRUE(test::WaitFor([&] { return !PortAnswers(s.port); }, 5s));
  }
  mailPortVariable.Restore();
  EXPECT_TRUE(m_operator.m_script.Shown().empty());
  EXPECT_TRUE(fs::is_directory(m_work / "s_spool")) << "the mail server works in the manager's folder";
}

// A server that ends in its first seconds: the operator is shown what it
// said on standard error, no pid file stays behind and nothing runs.
TEST_F(ManagerE2e, AServerThatEndsAtOnceIsShownWhatItSaid) {
  // Held on the loopback address only: the manager's probe (on this
  // machine's own address) finds the port free, the server's bind to every
  // address fails.
  test::TcpListener mailHolder("127.0.0.1");
  test::TcpListener chatHolder("127.0.0.1", 2063);
  const std::string mailPort = std::to_string(mailHolder.port());
  const struct {
    const AuxServer& server;
    std::vector<std::pair<const char*, std::string>> environment;
    std::string shown;
  } cases[] = {
      {kMailServer,
       {{"ZELKOMAIL_PORT", mailPort}},
       "Zelko Mail Server Error: port(25) initialization error!!!\nAlready used server port."},
      {kMailServer,
       {{"ZELKOMAIL_PORT", std::to_string(test::UnusedPort())}, {"ZELKOMAIL_MAX_RECIPIENTS", "lots"}},
       "ZELKOMAIL_MAX_RECIPIENTS is not a number from 1 to 1000000: \"lots\""},
      {kChatServer, {}, "zelkochat: Cannot serve on port 2063: Address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    std::deque<test::ScopedEnv> environment;
    for (const auto& [name, value] : c.environment) environment.emplace_back(name, value);
    fs::current_path(ZELKO_DIST_DIR);
    m_doc = std::make_unique<CQzManagerDoc>(ProfileStore::ForCurrentUser(), m_operator, m_clock);
    fs::current_path(m_work);
    m_doc->InitialUpdate(false);
    m_operator.m_script.Clear();
    size_t row = *m_doc->List().IndexOf(c.server);
    m_row = row;
    EXPECT_EQ(m_doc->Start(Entry()), StartOutcome::ServerNotStarted);
    environment.clear();
    EXPECT_EQ(m_operator.m_script.Shown(), Texts{c.shown});
    EXPECT_EQ(m_doc->Rows()[row].status, "Stop");
    EXPECT_FALSE(m_doc->AuxServers().ProcessOf(c.server));
    EXPECT_FALSE(fs::exists(m_doc->AuxServers().PidPath(c.server)));
  }
}

TEST_F(ManagerE2e, InfoMovesARunningInstanceToANewPort) {
  const int oldPort = test::UnusedPort();
  const int newPort = test::UnusedPort();
  fs::path folder = Install(oldPort);
  StartSelected(folder, oldPort);
  m_operator.m_script.QueueAnswer(Answer::Yes);  // really change
  m_operator.m_script.QueueAnswer(Answer::Yes);  // start again
  m_doc->ChangeInfo(Entry(), ServiceInfo{"", newPort, "moved"});
  EXPECT_EQ(Selected().port, std::to_string(newPort));
  ASSERT_TRUE(test::WaitFor([&] { return PortAnswers(newPort); }, 10s));
  m_doc->RefreshStatus();  // a late start report leaves the status to the refresh
  EXPECT_EQ(Selected().status, "Running");
  EXPECT_EQ(ProfileStore::ForCurrentUser().Read(kServerListKey, "S01", ""),
            folder.string() + ";" + std::to_string(newPort) + ";moved");
  ASSERT_TRUE(test::WaitFor([&] { return PortAnswers(newPort); }, 10s));
  EXPECT_FALSE(PortAnswers(oldPort));
  m_doc->Stop(Entry());
  EXPECT_EQ(Selected().status, "Stop");
}

TEST_F(ManagerE2e, RemovingARunningInstanceStopsItAndDeletesItsFolder) {
  const int port = test::UnusedPort();
  fs::path folder = Install(port);
  StartSelected(folder, port);
  std::vector<pid_t> pids = InstancePids(folder);
  m_operator.m_script.QueueAnswer(Answer::Yes);
  m_operator.m_script.QueueAnswer(Answer::Yes);
  EXPECT_EQ(m_doc->RemovePort(Entry()), RemoveOutcome::Removed);
  EXPECT_EQ(m_operator.m_script.Shown().back(), "Remove Complete!!!");
  EXPECT_TRUE(AllGone(pids));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(ProfileStore::ForCurrentUser().Read(kServerListKey, "S01", ""), "EMPTY");
}

// qzctl as a user runs it: from the source folder, answers by flag.
class Qzctl : public test::TempDirTest {
 protected:
  struct Run {
    std::optional<int> exitCode;
    std::string out, err;
  };
  Run Qz(std::vector<std::string> args, std::vector<std::string> environment = {}) {
    args.insert(args.begin(), std::string(ZELKO_DIST_DIR) + "/qzctl");
    test::ChildOptions options;
    options.workDir = ZELKO_DIST_DIR;
    options.environment = std::move(environment);
    options.stdoutPath = temp() / "out";
    options.stderrPath = temp() / "err";
    test::ChildProcess qzctl(args, options);
    Run run{qzctl.Wait(60s), "", ""};
    run.out = test::ReadFile(temp() / "out");
    run.err = test::ReadFile(temp() / "err");
    return run;
  }
};

TEST_F(Qzctl, InstallListRemoveAndUnansweredQuestions) {
  const int port = test::UnusedPort();
  const std::string folder = (temp() / "site").string();
  Run install = Qz({"install", folder, std::to_string(port), "say \"hi\""});
  EXPECT_EQ(install.exitCode, 0) << install.err;
  EXPECT_EQ(install.out.rfind("Successfully Installed!!!\n", 0), 0u) << install.out;
  Run list = Qz({"list", "--json"});
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_NE(list.out.find("{\"folder\": \"" + folder + "\", \"port\": " + std::to_string(port) +
                          ", \"state\": \"stopped\", \"description\": \"say \\\"hi\\\"\", \"kind\": \"instance\"}"),
            std::string::npos)
      << list.out;
  Run unanswered = Qz({"remove", std::to_string(port)});
  EXPECT_EQ(unanswered.exitCode, 2);
  EXPECT_TRUE(fs::exists(folder));
  Run declined = Qz({"--no", "remove", folder});
  EXPECT_EQ(declined.exitCode, 1);
  EXPECT_TRUE(fs::exists(folder));
  Run removed = Qz({"--yes", "remove", folder});
  EXPECT_EQ(removed.exitCode, 0) << removed.out << removed.err;
  EXPECT_NE(removed.out.find("Remove Complete!!!"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(Qz({"--yes", "remove", "zelkomail"}).exitCode, 1);
  EXPECT_EQ(Qz({"start"}).exitCode, 2);
  EXPECT_EQ(Qz({"ping", "79"}).out, "Please enter an integer between 80 and 65000.\n");
}

// On a terminal (a pseudo-terminal made by script(1)) the questions are asked.
TEST_F(Qzctl, OnATerminalTheOperatorAnswers) {
  const std::string port = std::to_string(test::UnusedPort());
  const fs::path folder = temp() / "site";
  ASSERT_EQ(Qz({"install", folder.string(), port}).exitCode, 0);
  for (auto [answers, exitCode] : {std::pair{"y\\nn\\n", 1}, {"y\\ny\\n", 0}}) {
    std::string command = std::string("printf '") + answers + "' | script -qec '" + ZELKO_DIST_DIR + "/qzctl remove " +
                          port + "' /dev/null";
    test::ChildOptions options;
    options.workDir = ZELKO_DIST_DIR;
    options.stdoutPath = temp() / "out";
    test::ChildProcess shell({"/bin/bash", "-c", command}, options);
    EXPECT_EQ(shell.Wait(60s), exitCode) << answers;
    std::string out = test::ReadFile(temp() / "out");
    EXPECT_NE(out.find("(You must close the other explorer programs)\r\n[y]es/[n]o? really?"), std::string::npos)
        << out;
    EXPECT_EQ(fs::exists(folder), exitCode != 0);
  }
}

// qzctl start never fails without a word: the server's own message, or
// who holds the port.
TEST_F(Qzctl, AFailedServerStartIsPrintedAndLeavesNothingRunning) {
  test::TcpListener loopbackOnly("127.0.0.1");
  Run failed = Qz({"start", "zelkomail"}, {"ZELKOMAIL_PORT=" + std::to_string(loopbackOnly.port())});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.out, "Zelko Mail Server Error: port(25) initialization error!!!\nAlready used server port.\n");
  EXPECT_FALSE(fs::exists(fs::path(ZELKO_DIST_DIR) / "zelkomail.pid"));

  test::TcpListener everywhere("0.0.0.0");
  const std::string port = std::to_string(everywhere.port());
  Run taken = Qz({"start", "zelkomail"}, {"ZELKOMAIL_PORT=" + port});
  EXPECT_EQ(taken.exitCode, 1);
  // Shown running (its port answers), without a pid file of ours.
  EXPECT_NE(taken.out.find("Port " + port + " is held by "), std::string::npos) << taken.out << taken.err;
}

TEST_F(Qzctl, PingAndStartNameTheProgramHoldingThePort) {
  test::TcpListener holder("0.0.0.0");
  const std::string port = std::to_string(holder.port());
  const std::string owner = "(pid " + std::to_string(::getpid()) + ")";
  Run ping = Qz({"ping", port});
  EXPECT_EQ(ping.out.rfind(port + " port used in another process!!!\nPort " + port + " is held by ", 0), 0u)
      << ping.out;
  EXPECT_NE(ping.out.find(owner), std::string::npos) << ping.out;

  ASSERT_EQ(Qz({"install", (temp() / "site").string(), port}).exitCode, 1) << "the port is taken";
  ProfileStore::ForCurrentUser().Write(kServerListKey, "S01", (temp() / "site").string() + ";" + port + ";");
  // The row shows "Running" (the port answers), so Start is refused; qzctl
  // says who holds the port.
  Run start = Qz({"start", port});
  EXPECT_EQ(start.exitCode, 1);
  EXPECT_EQ(start.out.rfind("Port " + port + " is held by ", 0), 0u) << start.out;
  EXPECT_NE(start.out.find(owner), std::string::npos) << start.out;
  EXPECT_NE(start.err.find("start is not available"), std::string::npos) << start.err;
}

}  // namespace
}  // namespace zelko
