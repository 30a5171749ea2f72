// The processes of a running instance: the main process keeps a serving
// worker (replacing one that dies and rewriting child.pid, never empty), a
// worker whose main process was killed closes the port at once and ends
// within a second, a taken stop request ends the instance by itself only
// after the grace period, and SIGTERM ends it cleanly with 0.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "tests/e2e/instances/running_instance.h"

namespace zelko::test {
namespace {

using InstanceProcess = RunningInstance;

TEST_F(InstanceProcess, AWorkerThatDiesIsReplaced) {
  Start();
  ASSERT_EQ(::kill(m_children[0], SIGKILL), 0);
  std::vector<pid_t> now;
  ASSERT_TRUE(WaitFor(
      [&] {
        now = ReadPids(ChildPidFileOf(Folder()));
        return now.size() == 1 && now[0] != m_children[0] && Runs(now[0]);
      },
      10s));
  EXPECT_NE(Fetch(m_port, "/").find("<p>hello</p>"), std::string::npos);
  EXPECT_EQ(ReadPids(ParentPidFileOf(Folder())), std::vector<pid_t>{m_server->pid()});
}

// The manager kills the main process and then, right away, each listed
// child: the orphaned worker closes the port at once, is still there for
// that kill, and ends by itself within a second.
TEST_F(InstanceProcess, AnOrphanedWorkerClosesThePortAndEndsWithinASecond) {
  Start();
  auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(m_server->Signal(SIGKILL));
  EXPECT_TRUE(Runs(m_children[0])) << "gone before the manager could kill it";
  EXPECT_TRUE(WaitFor([&] { return !PortAnswers(m_port); }, 1s));
  EXPECT_TRUE(WaitFor([&] { return !Runs(m_children[0]); }, 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 1100ms);
}

// While a worker that died is replaced, child.pid is never empty or half
// written: every read names one process.
TEST_F(InstanceProcess, ChildPidIsNeverEmptyWhileAWorkerIsReplaced) {
  Start();
  for (int round = 0; round < 3; ++round) {
    std::vector<pid_t> before = ReadPids(ChildPidFileOf(Folder()));
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(::kill(before[0], SIGKILL), 0);
    auto deadline = std::chrono::steady_clock::now() + 30s;  // a bound for a run gone wrong
    std::vector<pid_t> now = before;
    while (now == before && std::chrono::steady_clock::now() < deadline) {
      std::string text = ReadFile(ChildPidFileOf(Folder()));
      now = ReadPids(ChildPidFileOf(Folder()));
      ASSERT_FALSE(text.empty()) << "round " << round;
      ASSERT_EQ(text.back(), '\n') << text;
    }
    ASSERT_NE(now, before) << "no replacement within 30 s";
    EXPECT_TRUE(Runs(now[0]));
    std::this_thread::sleep_for(1100ms);  // past the pause for a worker that fails at once
  }
}

TEST_F(InstanceProcess, ATakenStopRequestEndsItOnlyAfterTheGracePeriod) {
  Start({"ZELKOWEB_STOP_GRACE=2"});
  WriteFile(StopRequestOf(Folder()), "");
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(StopRequestOf(Folder())); }, 5s));
  EXPECT_EQ(m_server->Wait(1s), std::nullopt) << "ended before the grace period";
  EXPECT_TRUE(PortAnswers(m_port));
  EXPECT_EQ(m_server->Wait(15s), 0);
  EXPECT_FALSE(PortAnswers(m_port));
  EXPECT_TRUE(WaitFor([&] { return !Runs(m_children[0]); }, 5s));
}

TEST_F(InstanceProcess, AStopRequestFromBeforeTheStartIsDropped) {
  WriteFile(StopRequestOf((temp() / "my instance").string()), "");
  Start({"ZELKOWEB_STOP_GRACE=0"});
  EXPECT_FALSE(fs::exists(StopRequestOf(Folder())));
  EXPECT_EQ(m_server->Wait(1s), std::nullopt) << "the old request stopped the new run";
  EXPECT_TRUE(PortAnswers(m_port));
}

// A second start of the same folder (on another port) fails before it
// touches the pid files of the running instance.
TEST_F(InstanceProcess, ASecondStartOfTheSameFolderFailsAndLeavesThePidFiles) {
  Start();
  std::string parentPids = ReadFile(ParentPidFileOf(Folder()));
  std::string childPids = ReadFile(ChildPidFileOf(Folder()));
  fs::path otherWork = temp() / "second work";
  fs::create_directories(otherWork);
  int otherPort = UnusedPort();
  ChildOptions options;
  options.workDir = otherWork;
  ProgramResult second = RunProgram(
      zelko::SplitWindowsCommandLine(zelko::BuildLaunchLine(ZELKO_DIST_DIR, otherPort, Folder(), otherWork.string())),
      options, 20s);
  EXPECT_EQ(second.exitCode, 7);
  std::string expected = "Instance folder " + Folder() + " is in use: a running instance holds its lock";
  EXPECT_EQ(ReadFile(otherWork / kErrorLogName), expected);
  EXPECT_EQ(second.err, "zelko: " + expected + "\n");
  EXPECT_FALSE(fs::exists(otherWork / kSuccessLogName));
  EXPECT_FALSE(PortAnswers(otherPort));
  EXPECT_EQ(ReadFile(ParentPidFileOf(Folder())), parentPids);
  EXPECT_EQ(ReadFile(ChildPidFileOf(Folder())), childPids);
  EXPECT_NE(Fetch(m_port, "/").find("<p>hello</p>"), std::string::npos);
}

TEST_F(InstanceProcess, StatusPageShowsAFolderInPlaceOfTheUserFileAsAnError) {
  Start();
  fs::remove(UserFileOf(Folder()));
  fs::create_directories(UserFileOf(Folder()));
  std::string page = Fetch(m_port, "/zelko-status");
  EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page;
  EXPECT_NE(page.find("is not a regular file"), std::string::npos) << page;
}

TEST_F(InstanceProcess, AConnectionServesOneRequestAfterAnother) {
  Start();
  TcpClient client("127.0.1.1", m_port);
  std::string request = "GET /index.html HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_TRUE(client.Send(request + request));
  std::string replies = client.ReadUntilClosed(1000);
  std::size_t first = replies.find("HTTP/1.1 200 OK");
  ASSERT_NE(first, std::string::npos) << replies;
  EXPECT_NE(replies.find("HTTP/1.1 200 OK", first + 1), std::string::npos) << replies;
  EXPECT_EQ(replies.find("Connection: close"), std::string::npos) << replies;
}

TEST_F(InstanceProcess, SigtermEndsItWithZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    Start();
    ASSERT_TRUE(m_server->Signal(signal));
    EXPECT_EQ(m_server->Wait(15s), 0) << "signal " << signal;
    EXPECT_FALSE(PortAnswers(m_port));
    EXPECT_TRUE(WaitFor([&] { return !Runs(m_children[0]); }, 5s));
  }
}

}  // namespace
}  // namespace zelko::test
