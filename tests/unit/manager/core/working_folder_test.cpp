// The working folder: a build tree works in the program's own folder, an
// installed tree (marked) in the per-user folder, whose links to the
// installed files are made and refreshed at each start.
#include "manager/core/working_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace zelko {
namespace {

namespace fs = std::filesystem;

class WorkingFolderTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::TempDirTest::SetUp();
    m_installed = temp() / "prefix" / "lib" / "zelko";
    fs::create_directories(m_installed);
    for (std::string_view name : kLinkedFiles) test::WriteFile(m_installed / name, std::string(name));
    m_dataHome.emplace("XDG_DATA_HOME", (temp() / "data").string());
  }
  fs::path m_installed;
  std::optional<test::ScopedEnv> m_dataHome;
};

TEST_F(WorkingFolderTest, BuildTreeWorksInItsOwnFolderInstalledTreeInTheUsersFolder) {
  WorkingFolder build = ChooseWorkingFolder(m_installed);
  EXPECT_FALSE(build.installed);
  EXPECT_EQ(build.folder, m_installed);

  test::WriteFile(m_installed / kInstalledTreeMarker, "");
  WorkingFolder installed = ChooseWorkingFolder(m_installed);
  EXPECT_TRUE(installed.installed);
  EXPECT_EQ(installed.folder, temp() / "data" / "zelko");
  EXPECT_EQ(installed.programFolder, m_installed);

  // Without XDG_DATA_HOME (or with a relative one, which does not count):
  // below the home folder.
  for (const char* xdg : {"", "relative/data"}) {
    const test::ScopedEnv dataHome("XDG_DATA_HOME", xdg);
    const test::ScopedEnv home("HOME", (temp() / "home").string());
    EXPECT_EQ(ChooseWorkingFolder(m_installed).folder, temp() / "home" / ".local" / "share" / "zelko") << xdg;
  }
}

TEST_F(WorkingFolderTest, ThePerUserFolderIsMadePrivateWithOneLinkPerInstalledFile) {
  const fs::path user = temp() / "data" / "zelko";
  std::string error;
  ASSERT_TRUE(PrepareUserFolder(m_installed, user, &error)) << error;
  struct stat info {};
  ASSERT_EQ(::stat(user.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  for (std::string_view name : kLinkedFiles) {
    ASSERT_TRUE(fs::is_symlink(user / name)) << name;
    EXPECT_EQ(fs::read_symlink(user / name), m_installed / name);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(user), fs::directory_iterator()), std::size(kLinkedFiles));
}

// At each start the links follow the installed tree: an old target, a file
// put in a link's place, and a link to a file no longer installed.
TEST_F(WorkingFolderTest, EachStartRefreshesTheLinks) {
  const fs::path user = temp() / "data" / "zelko";
  fs::create_directories(user);
  fs::create_symlink(temp() / "old" / "zelko", user / "zelko");
  test::WriteFile(user / "zelko.cab", "a copy");
  fs::create_symlink(m_installed / "zelkochat", user / "zelkochat");
  fs::remove(m_installed / "zelkochat");
  test::WriteFile(user / "zelkomail.pid", "123");

  std::string error;
  ASSERT_TRUE(PrepareUserFolder(m_installed, user, &error)) << error;
  EXPECT_EQ(fs::read_symlink(user / "zelko"), m_installed / "zelko");
  EXPECT_EQ(fs::read_symlink(user / "zelko.cab"), m_installed / "zelko.cab");
  EXPECT_FALSE(fs::is_symlink(user / "zelkochat"));
  EXPECT_FALSE(fs::exists(user / "zelkochat"));
  EXPECT_EQ(test::ReadFile(user / "zelkomail.pid"), "123") << "the folder's own files stay";
}

TEST_F(WorkingFolderTest, AFolderThatCannotBeMadeSaysWhy) {
  test::WriteFile(temp() / "data", "a file where the folder would be");
  std::string error;
  EXPECT_FALSE(PrepareUserFolder(m_installed, temp() / "data" / "zelko", &error));
  EXPECT_NE(error.find(temp().string() + "/data/zelko"), std::string::npos) << error;
}

}  // namespace
}  // namespace zelko
