/*
 * Integration tests that unpack the packaged cabinet into temporary folders, register each folder
 * as an instance in the test's own profile store, then run the zelko-user program to add and
 * remove users. Each user's mail folders are read back through mail::FindUserMailboxes. They are
 * compared with MailFolderOf of the instance folders. InstallInstance must run for a folder before
 * ZelkoUser is used on it.
 */
#include <gtest/gtest.h>

#include <string>

#include "mailserver/directory/user_directory.h"
#include "manager/core/manager_list.h"
#include "manager/core/server_list_store.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace zelko {
namespace {

// The exit code of a program run to its end (argv[0] an absolute path).
std::optional<int> ExitCodeOf(const std::vector<std::string>& argv) { return test::RunProgram(argv).exitCode; }

class InstanceUsersTest : public test::TempDirTest {
 protected:
  // Unpacks the package into a folder with a blank in its name and registers
  // it in the first free slot.
  std::filesystem::path InstallInstance(const std::string& name, int port) {
    // The tests pass names with a blank, such as "web one". Arguments reach cabextract and
    // zelko-user with no shell in between, so each path stays one argv entry.
    std::filesystem::path folder = temp() / name;
    std::filesystem::create_directories(folder);
    // EXPECT rather than ASSERT: a failed unpack is recorded, but the folder is still registered
    // and returned.
    EXPECT_EQ(
        ExitCodeOf({"/usr/bin/cabextract", "-q", "-d", folder.string(), std::string(ZELKO_DIST_DIR) + "/zelko.cab"}),
        0);
    // The store is opened on this fixture's registryRoot(), so the slots written here live under
    // the test's own root.
    ProfileStore profile(registryRoot());
    ScriptedOperator op;
    ServerListStore store(profile, op);
    store.InitializeSlots();
    // Anything but Stored fails the test here, such as a refused record.
    EXPECT_EQ(store.AppendRecord(folder.string(), port, "test instance"), AppendResult::Stored);
    return folder;
  }
  // Verb, folder and user name go as three separate arguments. The result is empty when the
  // program still runs after RunProgram's default time-out.
  std::optional<int> ZelkoUser(const std::string& verb, const std::filesystem::path& folder, const std::string& name) {
    return ExitCodeOf({std::string(ZELKO_DIST_DIR) + "/zelko-user", verb, folder.string(), name});
  }
};

TEST_F(InstanceUsersTest, PackageUserAndAddedUserHaveMailFolders) {
  std::filesystem::path folder = InstallInstance("web one", 8080);
  std::vector<std::string> expected{MailFolderOf(folder.string())};

  // The package's own user has exactly this instance's mail folder right after install, with no
  // add call.
  auto sysop = mail::FindUserMailboxes("sysop");
  ASSERT_TRUE(sysop);
  EXPECT_EQ(sysop->Items(), expected);

  // FindUserMailboxes yields nothing for a user without mail folders; alice is in that state
  // before add and again after remove.
  EXPECT_FALSE(mail::FindUserMailboxes("alice"));
  ASSERT_EQ(ZelkoUser("add", folder, "alice"), 0);
  auto alice = mail::FindUserMailboxes("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->Items(), expected);

  ASSERT_EQ(ZelkoUser("remove", folder, "alice"), 0);
  EXPECT_FALSE(mail::FindUserMailboxes("alice"));
}

// "site b" is installed and given bob before "site a", yet the expected list puts "site a" first,
// so neither install order nor add order decides it.
TEST_F(InstanceUsersTest, UserOfTwoInstancesGetsBothMailFoldersInPathOrder) {
  std::filesystem::path second = InstallInstance("site b", 8081);
  std::filesystem::path first = InstallInstance("site a", 8082);
  ASSERT_EQ(ZelkoUser("add", second, "bob"), 0);
  ASSERT_EQ(ZelkoUser("add", first, "bob"), 0);
  auto bob = mail::FindUserMailboxes("bob");
  ASSERT_TRUE(bob);
  std::vector<std::string> expected{MailFolderOf(first.string()), MailFolderOf(second.string())};
  EXPECT_EQ(bob->Items(), expected);
}

}  // namespace
}  // namespace zelko
