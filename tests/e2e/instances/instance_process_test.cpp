// The processes of a running instance: the main process keeps a serving
// worker (replacing one that dies and rewriting child.pid), a worker whose
// main process was killed closes the port but stays until it is killed too
// (the manager kills the listed children right after the main process), a
// taken stop request ends the instance by itself only after the grace
// period, and SIGTERM ends it cleanly with 0.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "common/instance_layout.h"
#include "tests/support/child_process.h"
#include "tests/support/tcp.h"
#include "tests/support/temp_dir.h"
#include "tests/support/windows_command_line.h"

namespace zelko::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<pid_t> ReadPids(const fs::path& path) {
  std::vector<pid_t> pids;
  std::ifstream in(path);
  for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

bool PortAnswers(int port) { return TcpClient("127.0.1.1", port).connected(); }

// A zombie has ended; only a process that still runs counts.
bool Runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::string Fetch(int port, const std::string& path) {
  TcpClient client("127.0.1.1", port);
  client.Send("GET " + path + " HTTP/1.0\r\n\r\n");
  std::string reply;
  for (std::string part; !(part = client.ReadLine(5000)).empty();) reply += part;
  return reply;
}

class InstanceProcess : public TempDirTest {
 protected:
  void Start(std::vector<std::string> environment = {}) {
    m_folder = temp() / "my instance";
    m_work = temp() / "manager work";
    fs::create_directories(m_folder / "www");
    fs::create_directories(m_work);
    WriteFile(m_folder / "www" / "index.html", "<p>hello</p>\n");
    fs::remove(m_work / kSuccessLogName);  // as the manager does before each start
    fs::remove(m_work / kErrorLogName);
    m_port = UnusedPort();
    ChildOptions options;
    options.workDir = m_work;
    options.environment = std::move(environment);
    options.stderrPath = temp() / "stderr.txt";
    m_server = std::make_unique<ChildProcess>(
        SplitWindowsCommandLine(ManagerLaunchLine(ZELKO_DIST_DIR, m_port, m_folder.string(), m_work.string())),
        options);
    ASSERT_TRUE(
        WaitFor([&] { return fs::exists(m_work / kSuccessLogName) || fs::exists(m_work / kErrorLogName); }, 30s));
    ASSERT_FALSE(fs::exists(m_work / kErrorLogName)) << ReadFile(m_work / kErrorLogName);
    m_children = ReadPids(ChildPidFileOf(Folder()));
    ASSERT_EQ(m_children.size(), 1u);
  }

  void TearDown() override {
    for (pid_t pid : ReadPids(ChildPidFileOf(Folder()))) ::kill(pid, SIGKILL);
    m_server.reset();
    TempDirTest::TearDown();
  }

  std::string Folder() const { return m_folder.string(); }

  fs::path m_folder, m_work;
  int m_port = 0;
  std::unique_ptr<ChildProcess> m_server;
  std::vector<pid_t> m_children;
};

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

TEST_F(InstanceProcess, AnOrphanedWorkerClosesThePortButWaitsToBeKilled) {
  Start();
  ASSERT_TRUE(m_server->Signal(SIGKILL));
  EXPECT_TRUE(WaitFor([&] { return !PortAnswers(m_port); }, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(Runs(m_children[0])) << "gone before the manager could kill it";
  EXPECT_EQ(::kill(m_children[0], SIGKILL), 0);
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
  ProgramResult second =
      RunProgram(SplitWindowsCommandLine(ManagerLaunchLine(ZELKO_DIST_DIR, otherPort, Folder(), otherWork.string())),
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
