// Folder creation and the file opener, on a real temporary folder.
#include "mailserver/spool/spool_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace zelko::mail {
namespace {

using MailFilesTest = test::TempDirTest;

// Every backslash becomes a forward slash in place, including a trailing one.
TEST_F(MailFilesTest, ToNativeSeparatorsTurnsBackslashes) {
  std::string path = "a\\b/c\\";
  ToNativeSeparators(path);
  EXPECT_EQ(path, "a/b/c/");
}

// Backslash-separated spellings of an existing file and folder must be found as well. A missing
// name under an existing folder reports false.
TEST_F(MailFilesTest, PathExistsAcceptsBothSeparators) {
  test::WriteFile(temp() / "d" / "f", "x");
  EXPECT_TRUE(PathExists((temp() / "d" / "f").string()));
  EXPECT_TRUE(PathExists(temp().string() + "\\d\\f"));
  EXPECT_TRUE(PathExists(temp().string() + "\\d"));
  EXPECT_FALSE(PathExists(temp().string() + "/d/g"));
}

TEST_F(MailFilesTest, MakeFoldersCreatesMissingLevels) {
  // Each separator gets its own base folder ("slash" or "back"), so the second pass cannot succeed
  // only because the first already made the folders.
  for (const char* separator : {"/", "\\"}) {
    std::string base = temp().string() + "/" + (separator[0] == '/' ? "slash" : "back");
    std::string path = base + separator + "one" + separator + "two";
    std::string before = path;
    EXPECT_TRUE(MakeFolders(path)) << path;
    // The caller's string must come back exactly as passed, even when it held backslashes.
    EXPECT_EQ(path, before);
    EXPECT_TRUE(std::filesystem::is_directory(base + "/one/two")) << path;
    // Calling it again on folders that now exist must still report success.
    EXPECT_TRUE(MakeFolders(path)) << "existing " << path;
  }
}

TEST_F(MailFilesTest, MakeFoldersWithTrailingSeparator) {
  EXPECT_TRUE(MakeFolders(temp().string() + "/x/y/"));
  EXPECT_TRUE(std::filesystem::is_directory(temp() / "x" / "y"));
}

// A regular file in the middle of the path must make creation fail rather than succeed partway.
TEST_F(MailFilesTest, MakeFoldersFailsUnderAFile) {
  test::WriteFile(temp() / "file", "x");
  EXPECT_FALSE(MakeFolders(temp().string() + "/file/sub/sub"));
}

// Six threads race to build the same six-level chain, half through MakeFolders and half through
// OpenFile. Each must succeed, so an existing level made by another thread cannot count as a
// failure. Each round uses a fresh numbered root, so no level exists before the race.
TEST_F(MailFilesTest, ThreadsMakingTheSameFoldersAtOnceAllSucceed) {
  constexpr int kThreads = 6;
  for (int round = 0; round < 20; ++round) {
    const std::string folder = temp().string() + "/" + std::to_string(round) + "/a/b/c/d/e/f";
    // The latch releases all six threads together, so that their folder creation overlaps.
    std::latch start(kThreads);
    std::atomic<int> made{0};
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // Half of them through the opener, which makes the file's folders.
        if (i % 2 == 0 ? MakeFolders(folder) : static_cast<bool>(OpenFile(folder + "/f" + std::to_string(i), "w+b")))
          ++(i % 2 == 0 ? made : opened);
      });
    for (auto& thread : threads) thread.join();
    // Even i went through MakeFolders and odd i through OpenFile, so each counter must reach 3.
    EXPECT_EQ(made.load(), kThreads / 2) << "round " << round;
    EXPECT_EQ(opened.load(), kThreads / 2) << "round " << round;
  }
}

// The read modes fail on a missing file and must not leave a folder "r" behind. The write and
// append modes make the missing folders themselves.
TEST_F(MailFilesTest, OpenFileCreatesFoldersOnlyForWriting) {
  std::string readPath = temp().string() + "/r/missing";
  EXPECT_FALSE(OpenFile(readPath, "rb"));
  EXPECT_FALSE(OpenFile(readPath, "r+b"));
  EXPECT_FALSE(PathExists(temp().string() + "/r"));

  for (const char* mode : {"w+b", "ab"}) {
    // mode[0] gives each mode its own tree, "w/s_spool" or "a/s_spool".
    std::string path = temp().string() + "/" + mode[0] + "/s_spool/file";
    FilePtr file = OpenFile(path, mode);
    ASSERT_TRUE(file) << mode;
    EXPECT_GE(std::fputs("data", file.get()), 0);
    // Closing the file flushes "data" before it is read back.
    file.reset();
    EXPECT_EQ(test::ReadFile(path), "data");
  }
}

TEST_F(MailFilesTest, PathsAreUsedWholeOrNotAtAll) {
  // Past the old 259-character width: made and written whole.
  const std::string deep = temp().string() + "/" + std::string(150, 'a') + "/" + std::string(150, 'b');
  ASSERT_TRUE(MakeFolders(deep));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  FilePtr file = OpenFile(deep + "/" + std::string(100, 'f'), "w+b");
  EXPECT_TRUE(file);
  file.reset();
  // A name the system refuses fails; nothing is made under a shorter name.
  const std::string refused = temp().string() + "/" + std::string(300, 'n');
  EXPECT_FALSE(MakeFolders(refused));
  EXPECT_FALSE(OpenFile(refused + "/file", "w+b"));
  EXPECT_FALSE(OpenFile(deep + "/" + std::string(300, 'f'), "ab"));
  // Only the "a..." folder, the "b..." folder and the "f..." file may exist. A shortened name left
  // by any refused call would raise the count.
  std::size_t entries = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(temp()); it != std::filesystem::end(it); ++it) ++entries;
  EXPECT_EQ(entries, 3u);  // the two folders and the one file
}

TEST_F(MailFilesTest, OpenFileModes) {
  std::string path = (temp() / "f").string();
  test::WriteFile(path, "old");
  {
    // Append mode adds "+" after "old".
    FilePtr f = OpenFile(path, "ab");
    std::fputs("+", f.get());
  }
  EXPECT_EQ(test::ReadFile(path), "old+");
  {
    // r+b writes at the start without truncating, so "N" replaces only the first byte of "old+".
    FilePtr f = OpenFile(path, "r+b");
    std::fputs("N", f.get());
  }
  EXPECT_EQ(test::ReadFile(path), "Nld+");
  { FilePtr f = OpenFile(path, "w+b"); }
  EXPECT_EQ(test::ReadFile(path), "");
}

}  // namespace
}  // namespace zelko::mail
