// Listing, installing and removing instances through the document's
// InstanceInstaller, with a scripted operator, a clock that does not wait
// and a port probe answered from a set: the install's checks and messages,
// an install that never writes into a folder that holds files and cleans up
// only what it unpacked, and a removal that never follows a link out of the
// instance folder.
#include "manager/core/instance_installer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/cab_fixture.h"
#include "tests/unit/manager/manager_test_support.h"

namespace zelko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Texts;

// Fixture for the installer tests; Fresh hands each test a document that has already done its
// first filling, so any message a test compares comes only from its own calls.
class Installer : public test::ManagerTest {
 protected:
  InstanceInstaller& Fresh() {
    CQzManagerDoc& doc = Create();
    doc.InitialUpdate(false);
    // Clearing after the first filling keeps whatever InitialUpdate showed out of the messages
    // each test checks.
    m_operator.script().Clear();
    return doc.Installer();
  }
};

TEST_F(Installer, AddInstanceRefusesAListedPort) {
  InstanceInstaller& installer = Fresh();
  // The probe answers 8080, so the first add, with its last argument true, lists its row as
  // Running.
  m_alive = {8080};
  EXPECT_TRUE(installer.AddInstance((temp() / "a").string(), 8080, "shop", true));
  // The list check refuses the port before anything is stored, which is why slot 2 still reads
  // EMPTY. Only the port message appears because folder b differs from folder a.
  EXPECT_FALSE(installer.AddInstance((temp() / "b").string(), 8080, "", true));
  EXPECT_EQ(m_operator.Shown(), Texts{"This port is used already.\nSelect another port!"});
  EXPECT_EQ(m_doc->Rows(), (std::vector<Row>{{(temp() / "a").string(), "8080", "Running", "shop", RowIcon::Instance}}));
  // A slot record is folder, port and description joined by semicolons.
  EXPECT_EQ(Slot(1), (temp() / "a").string() + ";8080;shop");
  EXPECT_EQ(Slot(2), "EMPTY");
}

TEST_F(Installer, PingTellsWhetherThePortAnswers) {
  InstanceInstaller& installer = Fresh();
  m_alive = {8080};
  // Ping shows one message per call: a taken-port warning for 8080, which answers, and a free-port
  // notice for 8081, which does not.
  installer.Ping(8080);
  installer.Ping(8081);
  EXPECT_EQ(m_operator.Shown(), (Texts{"8080 port used in another process!!!", "Free Port!!!\nYou can use it."}));
}

TEST_F(Installer, InstallRefusesAnEmptyPathAndAFolderThatHoldsFiles) {
  // The cabinet is present, so both refusals below come from the checks and not from a missing
  // archive.
  test::WriteCabinet(m_source / "zelko.cab", {{"index.html", "hi", 0x20, std::nullopt}}, test::CabCompression::Mszip);
  fs::create_directories(temp() / "mine");
  test::WriteFile(temp() / "mine" / "notes.txt", "keep me");
  InstanceInstaller& installer = Fresh();
  EXPECT_FALSE(installer.Install("", 8080, ""));
  EXPECT_FALSE(installer.Install((temp() / "mine").string(), 8080, ""));
  EXPECT_EQ(m_operator.Shown(), (Texts{"Enter the folder of the new instance!",
                                       "This folder holds files already.\nChoose a new or empty folder!"}));
  // The refused folder keeps its file unchanged.
  EXPECT_EQ(test::ReadFile(temp() / "mine" / "notes.txt"), "keep me");
  EXPECT_TRUE(m_doc->Rows().empty());
}

TEST_F(Installer, InstallUnpacksAfterASecondAndRegisters) {
  // Backslashes in the cabinet's names become folder levels, so "www\index.html" is unpacked to
  // www/index.html.
  test::WriteCabinet(m_source / "zelko.cab",
                     {{"www\\index.html", "hi", 0x20, std::nullopt}, {"data\\email\\.keep", "", 0x20, std::nullopt}},
                     test::CabCompression::Mszip);
  fs::create_directories(temp() / "empty");  // an existing empty folder is fine
  InstanceInstaller& installer = Fresh();
  ASSERT_TRUE(installer.Install((temp() / "empty").string(), 8080, "shop"));
  // The clock only adds up the time asked of it, so this shows the install asked to wait exactly
  // one second.
  EXPECT_EQ(m_clock.Slept(), 1000ms);
  ASSERT_EQ(m_operator.Shown().size(), 1u);
  const std::string& shown = m_operator.Shown()[0];
  EXPECT_EQ(shown.rfind("Successfully Installed!!!\nConnect to http://", 0), 0u) << shown;
  EXPECT_NE(shown.find(":8080 by Internet Explorer.\n Your ID is sysop"), std::string::npos) << shown;
  EXPECT_EQ(test::ReadFile(temp() / "empty" / "www" / "index.html"), "hi");
  EXPECT_EQ(Slot(1), (temp() / "empty").string() + ";8080;shop");
  // Nothing answers on 8080 here, so the new row shows Stop.
  EXPECT_EQ(m_doc->Rows().back().status, "Stop");

  // The same folder or port again.
  m_operator.script().Clear();
  // "EMPTY" differs from "empty" only in case, and the folder check ignores case. Both messages
  // therefore appear, folder first.
  EXPECT_FALSE(installer.Install((temp() / "EMPTY").string(), 8080, ""));
  EXPECT_EQ(m_operator.Shown(), (Texts{"This folder is used already.\nChange another folder!",
                                       "This port is used already.\nSelect another port!"}));
}

TEST_F(Installer, AFailedInstallRemovesOnlyTheFolderItCreated) {
  // The second name climbs two levels up. Unpacking into temp/new/zelko8080 would put it at
  // temp/escaped, and the install must fail without writing it.
  test::WriteCabinet(m_source / "zelko.cab",
                     {{"index.html", "hi", 0x20, std::nullopt}, {"..\\..\\escaped", "x", 0x20, std::nullopt}},
                     test::CabCompression::Stored);
  InstanceInstaller& installer = Fresh();
  // The target does not exist yet, so the install creates it. After the failure the target is
  // gone, along with the temp/new folder it created on the way.
  EXPECT_FALSE(installer.Install((temp() / "new" / "zelko8080").string(), 8080, ""));
  EXPECT_EQ(m_operator.Shown(), Texts{"Install Service failed!!!"});
  EXPECT_FALSE(fs::exists(temp() / "new" / "zelko8080"));
  EXPECT_FALSE(fs::exists(temp() / "escaped"));
  EXPECT_TRUE(m_doc->Rows().empty());
  EXPECT_EQ(Slot(1), "EMPTY");

  // Without the cabinet the install stops with its own message.
  fs::remove(m_source / "zelko.cab");
  m_operator.script().Clear();
  EXPECT_FALSE(installer.Install((temp() / "z").string(), 8080, ""));
  EXPECT_EQ(m_operator.Shown(), Texts{"zelko.cab file not exist!!!"});
}

TEST_F(Installer, RemoveAsksTwiceAndNeverFollowsALinkOut) {
  fs::path folder = temp() / "a";
  fs::create_directories(folder / "data");
  fs::create_directories(temp() / "outside");
  test::WriteFile(temp() / "outside" / "keep.txt", "keep");
  // data/link is a folder link that points outside the instance folder, at a folder that holds
  // keep.txt.
  fs::create_directory_symlink(temp() / "outside", folder / "data" / "link");
  WithInstance(folder, 8080);
  InstanceInstaller& installer = m_doc->Installer();
  m_operator.script().QueueAnswer(Answer::Yes);
  // Yes to the first question and No to the second declines the removal and leaves the folder in
  // place.
  m_operator.script().QueueAnswer(Answer::No);
  EXPECT_EQ(installer.RemovePort(0), RemoveOutcome::Declined);
  EXPECT_TRUE(fs::exists(folder));
  m_operator.script().Clear();
  m_operator.script().QueueAnswer(Answer::Yes);
  m_operator.script().QueueAnswer(Answer::Yes);
  EXPECT_EQ(installer.RemovePort(0), RemoveOutcome::Removed);
  EXPECT_EQ(m_operator.Shown().back(), "Remove Complete!!!");
  EXPECT_FALSE(fs::exists(folder));
  // The removal deletes the link itself, not the folder it points to.
  EXPECT_EQ(test::ReadFile(temp() / "outside" / "keep.txt"), "keep");
  EXPECT_EQ(Slot(1), "EMPTY");
  EXPECT_TRUE(m_doc->Rows().empty());
  EXPECT_FALSE(m_doc->List().HasInstances());
  m_operator.script().Clear();
  EXPECT_EQ(installer.RemovePort(std::nullopt), RemoveOutcome::NothingSelected);
  // Index 0 no longer names a row, so it is treated like no selection and shows the same message
  // again.
  EXPECT_EQ(installer.RemovePort(0), RemoveOutcome::NothingSelected) << "the row is gone";
  EXPECT_EQ(m_operator.Shown(), (Texts{"Select server list first", "Select server list first"}));
}

// A running instance that cannot be stopped stays, with everything of it.
TEST_F(Installer, ARunningInstanceThatDoesNotStopIsKept) {
  fs::path folder = temp() / "a";
  fs::create_directories(folder / "data");
  // data/system.end is a link to a missing target. With the port answering, the stop fails with
  // the file create error checked below.
  fs::create_symlink(temp() / "elsewhere", folder / "data" / "system.end");
  m_alive = {8080};
  WithInstance(folder, 8080);
  ASSERT_EQ(m_doc->Rows()[0].status, "Running");
  m_operator.script().QueueAnswer(Answer::Yes);
  m_operator.script().QueueAnswer(Answer::Yes);
  // Both answers are Yes, yet the removal fails. The folder, the slot record, the row and the list
  // entry all stay.
  EXPECT_EQ(m_doc->Installer().RemovePort(0), RemoveOutcome::Failed);
  EXPECT_EQ(m_operator.Shown(),
            (Texts{"All Data will be lost\nContinue?\n(You must close the other explorer programs)", "really?",
                   "Can't stop server! (File create error)", "Remove failed\nYou have to delete manually"}));
  EXPECT_TRUE(fs::exists(folder / "data"));
  EXPECT_EQ(Slot(1), folder.string() + ";8080;shop");
  EXPECT_EQ(m_doc->Rows().size(), 1u);
  EXPECT_EQ(m_doc->List().size(), 1u);
}

TEST(BrowsePath, ChosenFolderZelkoAndPort) {
  // BrowsePath appends "zelko" and the port to the chosen folder, adding a separator only when one
  // is missing: "/srv" and "/srv/" both give a single slash, and "/" gives "/zelko80".
  EXPECT_EQ(InstanceInstaller::BrowsePath("/srv", 80), "/srv/zelko80");
  EXPECT_EQ(InstanceInstaller::BrowsePath("/srv/", 81), "/srv/zelko81");
  EXPECT_EQ(InstanceInstaller::BrowsePath("/", 80), "/zelko80");
}

}  // namespace
}  // namespace zelko
