// The document as its front ends see it, with a scripted operator, a clock
// that does not wait and a port probe answered from a set: its creation and
// first filling, and the commands on the selected row handed to the parts
// with what the document itself adds (reports cleared before a start, the
// row's status, the information change, the selection after a removal).
// The parts' own work is tested in their own files.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/scoped_env.h"
#include "tests/unit/manager/manager_test_support.h"

namespace zelko {
namespace {

namespace fs = std::filesystem;
using test::Texts;

class Doc : public test::ManagerTest {};

TEST_F(Doc, CreationRecordsTheSourceFolderAndFreeSlots) {
  CQzManagerDoc& doc = Create();
  EXPECT_EQ(doc.Store().ReadSourceFolder(), m_source.string());
  EXPECT_EQ(Slot(1), "EMPTY");
  EXPECT_EQ(Slot(50), "EMPTY");
  EXPECT_EQ(doc.InitialUpdate(), 0u);
  EXPECT_EQ(m_operator.Shown(), Texts{"Push 1st menu button, and create new port. And start mailserver."});
  EXPECT_TRUE(doc.Rows().empty());
}

TEST_F(Doc, ServerRowsOnlyForProgramsPresentMailFirst) {
  test::WriteFile(m_source / "zelkochat", "");
  test::ScopedEnv mailPort("ZELKOMAIL_PORT", "2525");
  CQzManagerDoc& first = Create();
  first.InitialUpdate(false);
  ASSERT_EQ(first.Rows().size(), 1u);
  EXPECT_EQ(first.Rows()[0], (Row{"zelkochat", "2062-2064", "Stop", "Chatting Server", RowIcon::ChatServer}));
  test::WriteFile(m_source / "zelkomail", "");
  m_alive = {2525};
  CQzManagerDoc& second = Create();
  second.InitialUpdate(false);
  mailPort.Restore();
  ASSERT_EQ(second.Rows().size(), 2u);
  EXPECT_EQ(second.Rows()[0], (Row{"zelkomail", "2525", "Running", "SMTP Server", RowIcon::MailServer}));
  EXPECT_EQ(second.List().IndexOf(kChatServer), 1u);
  // Running without a pid file: the operator has to stop it by hand.
  EXPECT_EQ(m_operator.Shown(), Texts{"Can't find [mailserver.pid]\nYou must manual-stopping"});
  // The port was read once, into the entry: with the variable gone, the
  // refresh still probes 2525 and the unit still names it.
  second.RefreshStatus();
  EXPECT_EQ(second.Rows()[0].status, "Running");
  m_alive.clear();
  second.RefreshStatus();
  EXPECT_EQ(second.Rows()[0].status, "Stop");
  EXPECT_EQ(second.Places().mailPort, 2525);
  EXPECT_EQ(second.Places().chatPort, std::nullopt);
}

TEST_F(Doc, StoredInstancesFollowTheServerRows) {
  test::WriteFile(m_source / "zelkochat", "");
  Create();
  m_doc->Installer().AddInstance((temp() / "a").string(), 8080, "shop", true);
  m_doc->Installer().AddInstance((temp() / "b").string(), 8081, "", true);
  m_alive = {8081};
  CQzManagerDoc& again = Create();
  EXPECT_EQ(again.InitialUpdate(), 2u);
  EXPECT_TRUE(m_operator.Shown().empty());
  ASSERT_EQ(again.Rows().size(), 3u);
  EXPECT_EQ(again.Rows()[1], (Row{(temp() / "a").string(), "8080", "Stop", "shop", RowIcon::Instance}));
  EXPECT_EQ(again.Rows()[2], (Row{(temp() / "b").string(), "8081", "Running", "", RowIcon::Instance}));
  EXPECT_EQ(again.List().size(), 3u);
  EXPECT_EQ(Slot(3), "EMPTY") << "loading stores nothing again";
}

TEST_F(Doc, StartOnATakenPortLaunchesNothing) {
  CQzManagerDoc& doc = WithInstance(temp() / "a", 8080);
  test::WriteFile(m_source / "error.log", "left from before");
  m_alive = {8080};
  EXPECT_EQ(doc.Start(Last(doc)), StartOutcome::PortTaken);
  EXPECT_EQ(m_operator.Shown(), Texts{"8080 port alive!!!\nFailed to start service"});
  EXPECT_FALSE(fs::exists(m_source / "error.log"));
}

// Reports of an earlier start go before anything else, whatever the
// command then does; a start the part reports sets the row running.
TEST_F(Doc, StartClearsOldReportsAndShowsTheOutcomeInTheRow) {
  CQzManagerDoc& doc = WithInstance(temp() / "a", 8080);
  test::WriteFile(m_source / "success.log", "left from before");
  EXPECT_EQ(doc.Start(nullptr), StartOutcome::NothingSelected);
  EXPECT_FALSE(fs::exists(m_source / "success.log"));
  // A copy is no entry of the list.
  const CServerEntry copy = *doc.List().At(0);
  EXPECT_EQ(doc.Start(&copy), StartOutcome::NothingSelected);

  // The launcher is missing, but the port answers by the second probe.
  m_clock.At(std::chrono::milliseconds(10), [this] { m_alive = {8080}; });
  EXPECT_EQ(doc.Start(doc.List().At(0)), StartOutcome::Started);
  EXPECT_EQ(m_operator.Shown(), Texts{"The specified file was not found."});
  EXPECT_EQ(doc.Rows()[0].status, "Running");
}

TEST_F(Doc, StartWithoutTheLauncherLeavesTheRowStopped) {
  CQzManagerDoc& doc = WithInstance(temp() / "a", 8080);
  EXPECT_EQ(doc.Start(Last(doc)), StartOutcome::NotStarted);
  EXPECT_EQ(doc.Rows()[0].status, "Stop");
}

TEST_F(Doc, ChangeInfoRewritesRecordEntryAndRow) {
  CQzManagerDoc& doc = WithInstance(temp() / "a", 8080, "old");
  ASSERT_EQ(CQzManagerDoc::InfoOf(*Last(doc)).port, 8080);
  m_operator.script().QueueAnswer(Answer::Yes);
  m_operator.script().QueueAnswer(Answer::No);
  doc.ChangeInfo(Last(doc), ServiceInfo{"", 8090, ""});
  EXPECT_EQ(m_operator.Shown(),
            (Texts{"Really change service information?\n(It will be stop the server.)", "Start Server?"}));
  EXPECT_EQ(Slot(1), (temp() / "a").string() + ";8090;");
  EXPECT_EQ(doc.Rows()[0], (Row{(temp() / "a").string(), "8090", "Stop", "", RowIcon::Instance}));
  EXPECT_EQ(doc.List().At(0)->port(), 8090);

  // No to the first question: nothing changes.
  m_operator.script().Clear();
  doc.ChangeInfo(Last(doc), ServiceInfo{"", 9000, "x"});
  EXPECT_EQ(Slot(1), (temp() / "a").string() + ";8090;");
}

TEST_F(Doc, RemovePortWorksOnTheEntryItIsGiven) {
  CQzManagerDoc& doc = WithInstance(temp() / "a", 8080);
  doc.Installer().AddInstance((temp() / "b").string(), 8081, "", true);
  m_operator.script().QueueAnswer(Answer::Yes);
  m_operator.script().QueueAnswer(Answer::Yes);
  EXPECT_EQ(doc.RemovePort(doc.List().At(1)), RemoveOutcome::Removed);
  ASSERT_EQ(doc.Rows().size(), 1u);
  EXPECT_EQ(doc.Rows()[0].folder, (temp() / "a").string());
  m_operator.script().Clear();
  EXPECT_EQ(doc.RemovePort(nullptr), RemoveOutcome::NothingSelected);
  EXPECT_EQ(m_operator.Shown(), Texts{"Select server list first"});
}

}  // namespace
}  // namespace zelko
