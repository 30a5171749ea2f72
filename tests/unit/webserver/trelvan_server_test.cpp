// trelvanserver_main's failures before it serves, each with its return value
// and its one-line "error.log"; the instance folder's own files; the stop
// grace setting. (Serving itself is tested through the launcher in e2e.)
#include "webserver/trelvan_server.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/tcp.h"
#include "tests/support/temp_dir.h"
#include "userdb/user_file.h"
#include "webserver/instance_folder.h"
#include "webserver/start_report.h"
#include "webserver/zelkoweb.h"

namespace zelko::web {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

// Each test gets a report folder whose name contains a blank, passed with -m, where the server
// writes its error or success log.
class TrelvanServer : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    m_report = temp() / "manager work";
    fs::create_directories(m_report);
  }

  // The words vector owns the strings, so the char pointers in argv stay valid for the whole call.
  int Run(const std::string& port, const std::string& folder) {
    std::vector<std::string> words{"zelko", "-p", port, "-d", folder, "-m", m_report.string()};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    return TrelvanServerMain(static_cast<int>(argv.size()), argv.data());
  }

  std::string ErrorLog() const { return ReadFile(m_report / kErrorLogName); }

  fs::path m_report;
};

// The error log holds exactly the one message with no trailing line end, and no success log is
// written.
TEST_F(TrelvanServer, RefusesABadPort) {
  fs::create_directories(temp() / "inst");
  EXPECT_EQ(Run("abc", (temp() / "inst").string()), kExitBadArguments);
  EXPECT_EQ(ErrorLog(), "Bad port \"abc\": give a number from 80 to 65000");
  EXPECT_FALSE(fs::exists(m_report / kSuccessLogName));
}

TEST_F(TrelvanServer, RefusesAMissingInstanceFolder) {
  WriteFile(temp() / "a file", "x");
  struct Case {
    fs::path folder;
    std::string shown;
  };
  // A missing path and a regular file are both refused. A line feed in the folder name is shown as
  // "?" so the report stays one line.
  const Case cases[] = {
      {temp() / "missing", (temp() / "missing").string()},
      {temp() / "a file", (temp() / "a file").string()},
      // A line end in the name would break the one-line report.
      {temp() / "two\nlines", (temp() / "two?lines").string()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run("8080", c.folder.string()), kExitNoInstanceFolder);
    EXPECT_EQ(ErrorLog(), "Instance folder not found: " + c.shown);
  }
}

// A listener on all addresses holds the port. The server still creates data/email before failing
// to listen, so preparing the folder comes before binding.
TEST_F(TrelvanServer, RefusesATakenPortAfterPreparingTheFolder) {
  fs::path folder = temp() / "inst";
  fs::create_directories(folder);
  ASSERT_TRUE(userdb::AddUser(folder, "alice", nullptr));
  test::TcpListener holder("0.0.0.0");
  EXPECT_EQ(Run(std::to_string(holder.port()), folder.string()), kExitCannotListen);
  EXPECT_EQ(ErrorLog(), "Cannot serve on port " + std::to_string(holder.port()) + ": Address already in use");
  EXPECT_TRUE(fs::is_directory(folder / "data" / "email"));
  // An existing user file is kept as it is.
  EXPECT_EQ(userdb::ListUsers(folder, nullptr), (std::vector<std::string>{"alice", "sysop"}));
}

// Holding the port only stops the server before it serves; its return value is ignored. An
// instance folder without a user file ends up with sysop as its one user.
TEST_F(TrelvanServer, NewFolderGetsTheDefaultUser) {
  fs::path folder = temp() / "inst";
  fs::create_directories(folder);
  test::TcpListener holder("0.0.0.0");
  Run(std::to_string(holder.port()), folder.string());
  EXPECT_EQ(userdb::ListUsers(folder, nullptr), std::vector<std::string>{"sysop"});
}

// A plain file named "data" blocks creating data/email. The reason names the path that could not
// be created and stays on one line.
TEST_F(TrelvanServer, ReportsAFolderThatCannotBePrepared) {
  fs::path folder = temp() / "inst";
  WriteFile(folder / "data", "not a folder");
  EXPECT_EQ(Run("8080", folder.string()), kExitCannotPrepare);
  EXPECT_NE(ErrorLog().find("Cannot create " + (folder / "data" / "email").string()), std::string::npos);
  EXPECT_EQ(ErrorLog().find('\n'), std::string::npos);
}

// Port "1" is out of range. The missing report folder is not created, so only the exit code
// carries the failure.
TEST_F(TrelvanServer, WithoutAReportFolderOnlyTheResultTells) {
  m_report = temp() / "gone";
  EXPECT_EQ(Run("1", (temp() / "x").string()), kExitBadArguments);
  EXPECT_FALSE(fs::exists(m_report));
}

// The parent pid file holds one line and the child file holds one pid per line. A second write
// replaces the child list rather than appending to it.
TEST_F(TrelvanServer, InstanceFolderFiles) {
  InstanceFolder folder((temp() / "inst").string());
  fs::create_directories(temp() / "inst" / "data");
  ASSERT_TRUE(folder.WritePidFiles(100, {101, 102}, nullptr));
  EXPECT_EQ(ReadFile(ParentPidFileOf(folder.path())), "100\n");
  EXPECT_EQ(ReadFile(ChildPidFileOf(folder.path())), "101\n102\n");
  ASSERT_TRUE(folder.WritePidFiles(100, {103}, nullptr));
  EXPECT_EQ(ReadFile(ChildPidFileOf(folder.path())), "103\n");
  // Only the two pid files: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp() / "inst" / "data"), fs::directory_iterator()), 2);

  // TakeStopRequest consumes the request: it returns true once and deletes the file, so the next
  // call is false again.
  EXPECT_FALSE(folder.TakeStopRequest());
  WriteFile(StopRequestOf(folder.path()), "");
  EXPECT_TRUE(folder.TakeStopRequest());
  EXPECT_FALSE(fs::exists(StopRequestOf(folder.path())));
  EXPECT_FALSE(folder.TakeStopRequest());
}

// Whole seconds from 0 to 3600 are taken. Unset, empty, negative, over 3600 or suffixed values all
// keep kStopGrace.
TEST(StopGrace, ReadsSecondsOrKeepsTheDefault) {
  struct Case {
    const char* value;
    std::chrono::seconds grace;
  };
  const Case cases[] = {{nullptr, kStopGrace},
                        {"", kStopGrace},
                        {"0", std::chrono::seconds(0)},
                        {"2", std::chrono::seconds(2)},
                        {"3600", std::chrono::seconds(3600)},
                        {"3601", kStopGrace},
                        {"-1", kStopGrace},
                        {"1s", kStopGrace}};
  for (const Case& c : cases) EXPECT_EQ(StopGrace(c.value), c.grace) << (c.value ? c.value : "(unset)");
}

}  // namespace
}  // namespace zelko::web
