// The document's commands with a scripted operator, a clock that does not
// wait and a port probe answered from a set: the messages and questions in
// their order, the waits they take, and the mends: stale pid files never end
// another program, an install never writes into a folder that holds files,
// a removal never follows a link out of the instance folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "manager/core/qz_manager_doc.h"
#include "tests/support/cab_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace zelko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

// Remembers how long the clock had slept when each question came.
class TimedOperator final : public Operator {
 public:
  // The clock is held by reference. The fixture declares m_clock before m_operator, so the clock
  // is built first and outlives the operator.
  explicit TimedOperator(ManualClock& clock) : m_clock(clock) {}
  void Inform(const std::string& text) override { m_script.Inform(text); }
  // The total slept so far is recorded before the question is answered. This lets a test check
  // that a question came only after a given wait, such as 11010 ms.
  Answer Ask(const std::string& text, Buttons buttons) override {
    m_askedAt.push_back(m_clock.Slept());
    return m_script.Ask(text, buttons);
  }
  ScriptedOperator& script() { return m_script; }
  const Texts& Shown() const { return m_script.Shown(); }
  // One entry per question in the order asked; Inform adds none.
  std::vector<std::chrono::milliseconds> m_askedAt;

 private:
  ManualClock& m_clock;
  ScriptedOperator m_script;
};

// Each test runs with the working directory set to a fresh source folder. The document records
// that folder and looks there for server programs, zelko.cab and error.log.
class Doc : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::TempDirTest::SetUp();
    m_source = temp() / "source";
    fs::create_directories(m_source);
    m_previous = fs::current_path();
    // This must happen before Create, since the document takes the current directory as its source
    // folder.
    fs::current_path(m_source);
  }
  void TearDown() override {
    fs::current_path(m_previous);
    test::TempDirTest::TearDown();
  }
  // Each call replaces the previous document. The port probe answers from m_alive, so a test
  // chooses which ports look taken by filling that set.
  CQzManagerDoc& Create() {
    m_doc = std::make_unique<CQzManagerDoc>(ProfileStore::ForCurrentUser(), m_operator, m_clock);
    m_doc->SetPortProbe([this](int port) { return m_alive.count(port) > 0; });
    return *m_doc;
  }
  // A document with one stored instance at row `row` (after the server rows).
  CQzManagerDoc& WithInstance(const fs::path& folder, int port, const std::string& description = "shop") {
    // No server program is in the source folder unless a test writes one, so the added instance is
    // the only row.
    CQzManagerDoc& doc = Create();
    doc.InitialUpdate(false);
    EXPECT_TRUE(doc.AddInstance(folder.string(), port, description, true));
    doc.SetSelection(Selection::Row(doc.Rows().size() - 1));
    // Clearing the script leaves only the texts of the test's own steps to check.
    m_operator.script().Clear();
    return doc;
  }
  // Reads through a fresh current-user profile store and gives "" for a slot never written.
  std::string Slot(int slot) const { return ProfileStore::ForCurrentUser().Read(kServerListKey, SlotName(slot), ""); }

  fs::path m_source, m_previous;
  ManualClock m_clock;
  TimedOperator m_operator{m_clock};
  std::set<int> m_alive;
  std::unique_ptr<CQzManagerDoc> m_doc;
};

// A first document writes the source folder and fifty "EMPTY" slots. With no instances,
// InitialUpdate returns 0, shows the getting-started hint and makes no rows.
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
  // ZELKOMAIL_PORT moves the mail server to 2525, which its row then shows as its port.
  test::ScopedEnv mailPort("ZELKOMAIL_PORT", "2525");
  CQzManagerDoc& first = Create();
  // Only zelkochat exists at this point, so exactly one server row appears.
  first.InitialUpdate(false);
  ASSERT_EQ(first.Rows().size(), 1u);
  EXPECT_EQ(first.Rows()[0], (Row{"zelkochat", "2062-2064", "Stop", "Chatting Server", RowIcon::ChatServer}));
  test::WriteFile(m_source / "zelkomail", "");
  // Port 2525 answers, so the mail row reads Running. With no pid file, its start also brings the
  // manual-stop message.
  m_alive = {2525};
  CQzManagerDoc& second = Create();
  second.InitialUpdate(false);
  // The variable is restored here, before the checks, so a failed assertion cannot leave it set.
  mailPort.Restore();
  ASSERT_EQ(second.Rows().size(), 2u);
  EXPECT_EQ(second.Rows()[0], (Row{"zelkomail", "2525", "Running", "SMTP Server", RowIcon::MailServer}));
  // Mail is listed first, which puts the chat server on row 1.
  EXPECT_EQ(second.AuxRow(kChatServer), 1u);
  // Running without a pid file: the operator has to stop it by hand.
  EXPECT_EQ(m_operator.Shown(), Texts{"Can't find [mailserver.pid]\nYou must manual-stopping"});
}

// Each instance probe waits one second first, so two instances give 2000 ms. An instance on port
// 2062 shows the range 2062-2064.
TEST_F(Doc, RefreshWaitsASecondPerInstanceAndFollowsThePorts) {
  CQzManagerDoc& doc = WithInstance(temp() / "a", 8080);
  doc.AddInstance((temp() / "b").string(), 2062, "", true);
  m_alive = {2062};
  doc.RefreshStatus();
  EXPECT_EQ(m_clock.Slept(), 2000ms);
  EXPECT_EQ(doc.Rows()[0].status, "Stop");
  EXPECT_EQ(doc.Rows()[1].status, "Running");
  EXPECT_EQ(doc.Rows()[1].port, "2062-2064");
}

// The refresh in three steps (plan, probes on any thread, results) ends
// where RefreshStatus ends, with the same waits; the plan is the rows as
// they stood, so a later row change does not get the results of another.
TEST_F(Doc, RefreshInStepsMatchesTheWholeRefresh) {
  CQzManagerDoc& doc = WithInstance(temp() / "a", 8080);
  doc.AddInstance((temp() / "b").string(), 2062, "", true);
  m_alive = {2062};
  // The plan is taken from the rows as they stand, and its probes run on a separate clock.
  std::vector<CQzManagerDoc::StatusProbe> plan = doc.PlanStatusProbes();
  ASSERT_EQ(plan.size(), 2u);
  ManualClock workerClock;
  std::vector<bool> running = CQzManagerDoc::RunStatusProbes(plan, doc.PortProbe(), workerClock);
  EXPECT_EQ(workerClock.Slept(), 2000ms);
  EXPECT_EQ(m_clock.Slept(), 0ms) << "the document's own clock is not used";
  EXPECT_EQ(running, (std::vector<bool>{false, true}));
  doc.ApplyStatusProbes(plan, running);
  const std::vector<Row> stepped = doc.Rows();
  // A refresh with nothing alive and then one with 2062 alive again must bring the rows back to
  // exactly the stepped result.
  m_alive = {};
  doc.RefreshStatus();
  m_alive = {2062};
  doc.RefreshStatus();
  EXPECT_EQ(doc.Rows(), stepped);
  EXPECT_EQ(stepped[1].status, "Running");
}

// No launcher is in the source folder. The operator sees the not-found text and then the fixed
// start message, and the row stays Stop.
TEST_F(Doc, StartWithoutTheLauncherTellsWhyAndGivesUp) {
  CQzManagerDoc& doc = WithInstance(temp() / "a", 8080);
  EXPECT_EQ(doc.StartInstance(), StartOutcome::NotStarted);
  EXPECT_EQ(m_operator.Shown(), (Texts{"The specified file was not found.", "Can't Starting Zelko Service"}));
  EXPECT_EQ(m_clock.Slept(), 200ms);  // 20 probes, 10 ms after each
  EXPECT_EQ(doc.Rows()[0].status, "Stop");
}

// Port 8080 already answers, so nothing is launched. The error.log left from before is still gone
// afterwards.
TEST_F(Doc, StartOnATakenPortLaunchesNothing) {
  CQzManagerDoc& doc = WithInstance(temp() / "a", 8080);
  test::WriteFile(m_source / "error.log", "left from before");
  m_alive = {8080};
  EXPECT_EQ(doc.StartInstance(), StartOutcome::PortTaken);
  EXPECT_EQ(m_operator.Shown(), Texts{"8080 port alive!!!\nFailed to start service"});
  EXPECT_FALSE(fs::exists(m_source / "error.log"));
}

// When the port does not answer, stop succeeds at once, writes no system.end request and shows
// nothing.
TEST_F(Doc, StopOfAnInstanceThatDoesNotAnswerTouchesNothing) {
  fs::create_directories(temp() / "a" / "data");
  CQzManagerDoc& doc = WithInstance(temp() / "a", 8080);
  EXPECT_TRUE(doc.StopInstance((temp() / "a").string(), 8080));
  EXPECT_FALSE(fs::exists(temp() / "a" / "data" / "system.end"));
  EXPECT_TRUE(m_operator.Shown().empty());
}

// The port keeps answering after the system.end request is written, so the busy question comes at
// 11010 ms. Cancel ends the stop with false and leaves the request file in place.
TEST_F(Doc, AStopRequestNotTakenAsksAfterElevenSecondsAndCancelKeepsIt) {
  fs::create_directories(temp() / "a" / "data");
  CQzManagerDoc& doc = WithInstance(temp() / "a", 8080);
  m_alive = {8080};
  m_operator.script().QueueAnswer(Answer::Cancel);
  EXPECT_FALSE(doc.StopInstance((temp() / "a").string(), 8080));
  EXPECT_EQ(m_operator.Shown(), (Texts{"Service is busy(now shutdowning).\nRetry?", "Stopping service is canceled!"}));
  EXPECT_EQ(m_operator.m_askedAt, std::vector<std::chrono::milliseconds>{11010ms});
  EXPECT_TRUE(fs::exists(temp() / "a" / "data" / "system.end"));
}

// Yes to busy waits another 10000 ms. No to busy asks about forcing, and No to force waits again
// and asks busy once more. Yes to force goes to the pid files, and with none present it shows the
// process-id message.
TEST_F(Doc, RetryWaitsTenMoreSecondsAndForceGoesOnToThePidFiles) {
  fs::create_directories(temp() / "a" / "data");
  CQzManagerDoc& doc = WithInstance(temp() / "a", 8080);
  m_alive = {8080};
  for (Answer answer : {Answer::Yes, Answer::No, Answer::No, Answer::No, Answer::Yes})
    m_operator.script().QueueAnswer(answer);
  EXPECT_FALSE(doc.StopInstance((temp() / "a").string(), 8080));
  const std::string busy = "Service is busy(now shutdowning).\nRetry?", force = "Do you want stop service force?";
  EXPECT_EQ(m_operator.Shown(), (Texts{busy, busy, force, busy, force, "Can't know process-id of service process"}));
  EXPECT_EQ(m_operator.m_askedAt,
            (std::vector<std::chrono::milliseconds>{11010ms, 21010ms, 21010ms, 31010ms, 31010ms}));
}

// parent.pid names an unrelated sleep process. After No to busy and Yes to force, the document
// tells the operator to stop manually. The sleep must still be running: Wait returning nullopt
// means it did not exit within 200 ms.
TEST_F(Doc, StalePidFilesNeverEndAnotherProgram) {
  fs::create_directories(temp() / "a" / "data");
  test::ChildProcess other({"/bin/sleep", "30"});
  test::WriteFile(temp() / "a" / "data" / "parent.pid", std::to_string(other.pid()) + "\n");
  CQzManagerDoc& doc = WithInstance(temp() / "a", 8080);
  m_alive = {8080};
  m_operator.script().QueueAnswer(Answer::No);  // not taken: force
  m_operator.script().QueueAnswer(Answer::Yes);
  EXPECT_FALSE(doc.StopInstance((temp() / "a").string(), 8080));
  EXPECT_EQ(m_operator.Shown().back(), "You must stop service manually, or restart system.");
  EXPECT_EQ(other.Wait(200ms), std::nullopt) << "the stale id was ended";

  // The mail server's pid file naming the same program: not attached, not ended.
  test::WriteFile(m_source / "zelkomail", "");
  // The mail server's pid file names the same sleep while port 25 answers. Stopping the mail row
  // shows the init message and "Stop failed", and the sleep is left running.
  test::WriteFile(m_source / "zelkomail.pid", std::to_string(other.pid()));
  m_alive = {25};
  m_operator.script().Clear();
  CQzManagerDoc& again = Create();
  again.InitialUpdate(false);
  again.SetSelection(Selection::Row(0));
  again.StopSelected();
  EXPECT_EQ(m_operator.Shown(), (Texts{"Can't find [mailserver.pid]\nYou must manual-stopping", "Stop failed"}));
  EXPECT_EQ(other.Wait(200ms), std::nullopt) << "the stale id was ended";
}

// system.end already exists as a link to a file outside the instance. Stop refuses with the
// file-create error, and the link's target keeps its content.
TEST_F(Doc, TheStopRequestIsNeverWrittenThroughALink) {
  fs::create_directories(temp() / "a" / "data");
  test::WriteFile(temp() / "precious", "keep");
  fs::create_symlink(temp() / "precious", temp() / "a" / "data" / "system.end");
  CQzManagerDoc& doc = WithInstance(temp() / "a", 8080);
  m_alive = {8080};
  EXPECT_FALSE(doc.StopInstance((temp() / "a").string(), 8080));
  EXPECT_EQ(m_operator.Shown(), Texts{"Can't stop server! (File create error)"});
  EXPECT_EQ(test::ReadFile(temp() / "precious"), "keep");
}

// Yes confirms the change and No declines the restart. The folder stays as stored while the port
// becomes 8090 and the description empty, in the slot, the row and the instance entry alike.
TEST_F(Doc, ChangeServiceInfoRewritesRecordEntryAndRow) {
  CQzManagerDoc& doc = WithInstance(temp() / "a", 8080, "old");
  ASSERT_EQ(doc.SelectedServiceInfo()->port, 8080);
  m_operator.script().QueueAnswer(Answer::Yes);
  m_operator.script().QueueAnswer(Answer::No);
  doc.ChangeServiceInfo(ServiceInfo{"", 8090, ""});
  EXPECT_EQ(m_operator.Shown(),
            (Texts{"Really change service information?\n(It will be stop the server.)", "Start Server?"}));
  EXPECT_EQ(Slot(1), (temp() / "a").string() + ";8090;");
  EXPECT_EQ(doc.Rows()[0], (Row{(temp() / "a").string(), "8090", "Stop", "", RowIcon::Instance}));
  EXPECT_EQ(doc.Instances().entries()[0].port(), 8090);

  // No to the first question: nothing changes.
  m_operator.script().Clear();
  // With no answer queued the confirmation is declined, and slot 1 keeps the earlier record.
  doc.ChangeServiceInfo(ServiceInfo{"", 9000, "x"});
  EXPECT_EQ(Slot(1), (temp() / "a").string() + ";8090;");
}

TEST_F(Doc, InstallRefusesAnEmptyPathAndAFolderThatHoldsFiles) {
  // The cabinet exists, so both refusals come from the path checks. The files already in the
  // chosen folder are left untouched and no row is added.
  test::WriteCabinet(m_source / "zelko.cab", {{"index.html", "hi", 0x20, std::nullopt}}, test::CabCompression::Mszip);
  fs::create_directories(temp() / "mine");
  test::WriteFile(temp() / "mine" / "notes.txt", "keep me");
  CQzManagerDoc& doc = Create();
  doc.InitialUpdate(false);
  EXPECT_FALSE(doc.Install("", 8080, ""));
  EXPECT_FALSE(doc.Install((temp() / "mine").string(), 8080, ""));
  EXPECT_EQ(m_operator.Shown(), (Texts{"Enter the folder of the new instance!",
                                       "This folder holds files already.\nChoose a new or empty folder!"}));
  EXPECT_EQ(test::ReadFile(temp() / "mine" / "notes.txt"), "keep me");
  EXPECT_TRUE(doc.Rows().empty());
}

TEST_F(Doc, InstallUnpacksAfterASecondAndRegisters) {
  // Backslash names in the cabinet unpack as subfolders, so www\index.html lands at
  // www/index.html.
  test::WriteCabinet(m_source / "zelko.cab",
                     {{"www\\index.html", "hi", 0x20, std::nullopt}, {"data\\email\\.keep", "", 0x20, std::nullopt}},
                     test::CabCompression::Mszip);
  fs::create_directories(temp() / "empty");  // an existing empty folder is fine
  CQzManagerDoc& doc = Create();
  doc.InitialUpdate(false);
  m_operator.script().Clear();
  // Install succeeds into an existing empty folder after a one-second wait. It shows one success
  // message naming port 8080, stores the record in slot 1 and adds a Stop row.
  ASSERT_TRUE(doc.Install((temp() / "empty").string(), 8080, "shop"));
  EXPECT_EQ(m_clock.Slept(), 1000ms);
  ASSERT_EQ(m_operator.Shown().size(), 1u);
  const std::string& shown = m_operator.Shown()[0];
  EXPECT_EQ(shown.rfind("Successfully Installed!!!\nConnect to http://", 0), 0u) << shown;
  EXPECT_NE(shown.find(":8080 by Internet Explorer.\n Your ID is sysop"), std::string::npos) << shown;
  EXPECT_EQ(test::ReadFile(temp() / "empty" / "www" / "index.html"), "hi");
  EXPECT_EQ(Slot(1), (temp() / "empty").string() + ";8080;shop");
  EXPECT_EQ(doc.Rows().back().status, "Stop");

  // The same folder or port again.
  m_operator.script().Clear();
  // The same folder in other letter case counts as used. Both the folder and the port refusals are
  // shown, so both checks run.
  EXPECT_FALSE(doc.Install((temp() / "EMPTY").string(), 8080, ""));
  EXPECT_EQ(m_operator.Shown(), (Texts{"This folder is used already.\nChange another folder!",
                                       "This port is used already.\nSelect another port!"}));
}

TEST_F(Doc, AFailedInstallRemovesOnlyTheFolderItCreated) {
  // One entry names a path outside the target folder, so the unpack fails.
  test::WriteCabinet(m_source / "zelko.cab",
                     {{"index.html", "hi", 0x20, std::nullopt}, {"..\\..\\escaped", "x", 0x20, std::nullopt}},
                     test::CabCompression::Stored);
  CQzManagerDoc& doc = Create();
  doc.InitialUpdate(false);
  m_operator.script().Clear();
  // The failed install removes the folder it created and leaves no escaped file, no row and no
  // stored record.
  EXPECT_FALSE(doc.Install((temp() / "new" / "zelko8080").string(), 8080, ""));
  EXPECT_EQ(m_operator.Shown(), Texts{"Install Service failed!!!"});
  EXPECT_FALSE(fs::exists(temp() / "new" / "zelko8080"));
  EXPECT_FALSE(fs::exists(temp() / "escaped"));
  EXPECT_TRUE(doc.Rows().empty());
  EXPECT_EQ(Slot(1), "EMPTY");

  // Without zelko.cab, install stops at the missing-cabinet message.
  fs::remove(m_source / "zelko.cab");
  m_operator.script().Clear();
  EXPECT_FALSE(doc.Install((temp() / "z").string(), 8080, ""));
  EXPECT_EQ(m_operator.Shown(), Texts{"zelko.cab file not exist!!!"});
}

// The instance's data folder holds a directory link to a folder outside it.
TEST_F(Doc, RemoveAsksTwiceAndNeverFollowsALinkOut) {
  fs::path folder = temp() / "a";
  fs::create_directories(folder / "data");
  fs::create_directories(temp() / "outside");
  test::WriteFile(temp() / "outside" / "keep.txt", "keep");
  fs::create_directory_symlink(temp() / "outside", folder / "data" / "link");
  CQzManagerDoc& doc = WithInstance(folder, 8080);
  m_operator.script().QueueAnswer(Answer::Yes);
  m_operator.script().QueueAnswer(Answer::No);
  // Yes then No at the two questions declines the removal and keeps the folder.
  EXPECT_EQ(doc.RemovePort(), RemoveOutcome::Declined);
  EXPECT_TRUE(fs::exists(folder));
  m_operator.script().Clear();
  m_operator.script().QueueAnswer(Answer::Yes);
  m_operator.script().QueueAnswer(Answer::Yes);
  // Two Yes answers remove the folder, the link included, while the linked folder's file stays.
  // The slot, the row and the instance entry are cleared.
  EXPECT_EQ(doc.RemovePort(), RemoveOutcome::Removed);
  EXPECT_EQ(m_operator.Shown().back(), "Remove Complete!!!");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(test::ReadFile(temp() / "outside" / "keep.txt"), "keep");
  EXPECT_EQ(Slot(1), "EMPTY");
  EXPECT_TRUE(doc.Rows().empty());
  EXPECT_TRUE(doc.Instances().empty());
  m_operator.script().Clear();
  // With the only row gone nothing is selected, so remove just asks for a selection.
  EXPECT_EQ(doc.RemovePort(), RemoveOutcome::NothingSelected);
  EXPECT_EQ(m_operator.Shown(), Texts{"Select server list first"});
}

// The result is the chosen folder joined with "zelko" and the port. A trailing slash is not
// doubled, and the root gives "/zelko80".
TEST(BrowsePath, ChosenFolderZelkoAndPort) {
  EXPECT_EQ(CQzManagerDoc::BrowsePath("/srv", 80), "/srv/zelko80");
  EXPECT_EQ(CQzManagerDoc::BrowsePath("/srv/", 81), "/srv/zelko81");
  EXPECT_EQ(CQzManagerDoc::BrowsePath("/", 80), "/zelko80");
}

}  // namespace
}  // namespace zelko
