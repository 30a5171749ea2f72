// The mail and chat servers through AuxServerControl, with a clock that does
// not wait and a port probe answered from a set: the watch over a server's
// first seconds (its pid file, the lines it said when it ended), and pid
// files whose ids run another program, which are never trusted. The mail
// server here is a shell script in the source folder; one that keeps
// running execs a copy of /bin/sleep named "zelkomail".
#include "manager/core/aux_server_control.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>

#include "platform/process.h"
#include "tests/support/child_process.h"
#include "tests/unit/manager/manager_test_support.h"

namespace zelko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Texts;

class Servers : public test::PartsTest {
 protected:
  void TearDown() override {
    std::optional<pid_t> pid = m_servers->ProcessOf(kMailServer);
    if (pid && ProcessRunsProgram(*pid, "zelkomail")) ::kill(*pid, SIGKILL);
    PartsTest::TearDown();
  }
  // "zelkomail" in the source folder: a script with this body.
  void MailProgram(const std::string& body) {
    test::WriteFile(m_source / "zelkomail", "#!/bin/sh\n" + body);
    fs::permissions(m_source / "zelkomail", fs::perms::owner_all);
  }
};

TEST_F(Servers, AStartIsRefusedWithoutAWordWhenTheProgramIsMissingOrThePortTaken) {
  EXPECT_FALSE(m_servers->Start(kMailServer));
  MailProgram("exec sleep 30\n");
  m_alive = {25};
  EXPECT_FALSE(m_servers->Start(kMailServer));
  EXPECT_TRUE(m_operator.Shown().empty());
  EXPECT_FALSE(m_servers->ProcessOf(kMailServer));
  EXPECT_FALSE(fs::exists(m_servers->PidPath(kMailServer)));
}

// Ending within the watch is a failed start: the operator reads the last
// four lines it said, and no pid file or id stays behind.
TEST_F(Servers, AServerThatEndsInItsFirstSecondsIsShownWhatItSaid) {
  MailProgram("for line in one two '' three four five; do echo \"$line\" >&2; done\nexit 1\n");
  m_servers->AddEntry(kMailServer);
  // Meanwhile, after the watch's first look, the script ends.
  m_clock.At(100ms, [this] {
    pid_t pid = m_servers->ProcessOf(kMailServer).value_or(0);
    EXPECT_TRUE(test::WaitFor([pid] { return !ProcessRuns(pid); }, 5s));
  });
  EXPECT_FALSE(m_servers->Start(kMailServer));
  EXPECT_EQ(m_operator.Shown(), Texts{"two\nthree\nfour\nfive"});
  EXPECT_FALSE(m_servers->ProcessOf(kMailServer));
  EXPECT_FALSE(fs::exists(m_servers->PidPath(kMailServer)));
  EXPECT_EQ(Rows()[0].status, "Stop");
}

TEST_F(Servers, AServerThatRunsIsKeptInItsPidFileAndStoppedThroughIt) {
  const fs::path sleeper = SleepProgram(temp() / "bin", "zelkomail");
  MailProgram("exec '" + sleeper.string() + "' 30\n");
  m_servers->AddEntry(kMailServer);
  for (auto [answersAt, watched] : {std::pair{std::optional(200ms), 200ms}, {std::nullopt, 3000ms}}) {
    SCOPED_TRACE(watched.count());
    const auto before = m_clock.Slept();
    if (answersAt) m_clock.At(before + *answersAt, [this] { m_alive = {25}; });
    ASSERT_TRUE(m_servers->Start(kMailServer));
    EXPECT_EQ(m_clock.Slept() - before, watched) << "the port answered, or the watch ran out";
    const pid_t pid = *m_servers->ProcessOf(kMailServer);
    EXPECT_EQ(test::ReadFile(m_source / "zelkomail.pid"), std::to_string(pid));
    EXPECT_EQ(Rows()[0].status, "Running");
    // The script has handed over to the program by its name.
    ASSERT_TRUE(test::WaitFor([pid] { return ProcessRunsProgram(pid, "zelkomail"); }, 5s));

    // A later manager finds it through the pid file.
    ManagerList list;
    AuxServerControl later(m_operator, m_clock, m_probe, *m_store, list);
    EXPECT_EQ(later.Attach(kMailServer), pid);

    m_alive = {25};
    EXPECT_TRUE(m_servers->Stop(kMailServer));
    EXPECT_EQ(Rows()[0].status, "Stop");
    EXPECT_TRUE(test::WaitFor([pid] { return !ProcessRuns(pid); }, 5s));
    m_alive = {};
  }
  EXPECT_TRUE(m_operator.Shown().empty()) << m_operator.Shown()[0];
}

// The entry's port, read once and changed by Info, is the one the program
// is started on.
TEST_F(Servers, AServerIsStartedOnItsEntrysPort) {
  const fs::path sleeper = SleepProgram(temp() / "bin", "zelkomail");
  const fs::path told = temp() / "port";
  MailProgram("echo \"$ZELKOMAIL_PORT\" > '" + told.string() + "'\nexec '" + sleeper.string() + "' 30\n");
  m_servers->AddEntry(kMailServer);
  m_list.Update(0, 2600, "moved");
  m_clock.At(m_clock.Slept() + 200ms, [this] { m_alive = {2600}; });
  ASSERT_TRUE(m_servers->Start(kMailServer));
  const pid_t pid = *m_servers->ProcessOf(kMailServer);
  ASSERT_TRUE(test::WaitFor([pid] { return ProcessRunsProgram(pid, "zelkomail"); }, 5s));
  ASSERT_TRUE(test::WaitFor([&] { return fs::exists(told) && test::ReadFile(told) == "2600\n"; }, 5s))
      << (fs::exists(told) ? test::ReadFile(told) : "no port told");
  EXPECT_TRUE(m_servers->Stop(kMailServer));
  EXPECT_TRUE(test::WaitFor([pid] { return !ProcessRuns(pid); }, 5s));
  m_alive = {};
  EXPECT_TRUE(m_operator.Shown().empty()) << m_operator.Shown()[0];
}

TEST_F(Servers, AStalePidFileIsNeitherAttachedNorEnded) {
  test::ChildProcess other({"/bin/sleep", "30"});
  test::WriteFile(m_source / "zelkomail", "");
  test::WriteFile(m_source / "zelkomail.pid", std::to_string(other.pid()));
  m_alive = {25};
  m_servers->AddEntry(kMailServer);
  EXPECT_EQ(Rows(), (std::vector<Row>{{"zelkomail", "25", "Running", "SMTP Server", RowIcon::MailServer}}));
  EXPECT_FALSE(m_servers->Attach(kMailServer));
  EXPECT_FALSE(m_servers->Stop(kMailServer));
  EXPECT_EQ(m_operator.Shown(), (Texts{"Can't find [mailserver.pid]\nYou must manual-stopping", "Stop failed"}));
  EXPECT_EQ(Rows()[0].status, "Running");
  EXPECT_EQ(other.Wait(200ms), std::nullopt) << "the stale id was ended";
}

TEST_F(Servers, AStopWhileThePortIsSilentOnlyShowsTheRowStopped) {
  test::WriteFile(m_source / "zelkochat", "");
  m_alive = {2062};
  m_servers->AddEntry(kChatServer);
  m_alive = {};
  EXPECT_TRUE(m_servers->Stop(kChatServer));
  EXPECT_EQ(Rows()[0].status, "Stop");
  EXPECT_EQ(m_operator.Shown(), Texts{"Can't find [chatserver.pid]\nYou must manual-stopping"});
}

}  // namespace
}  // namespace zelko
