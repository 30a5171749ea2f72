// New spool files: exclusive creation, new names on a clash, missing
// folders, never a partly written file.
#include "mailserver/spool/spool_io.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/temp_dir.h"

namespace zelko::mail {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

class SpoolIo : public test::TempDirTest {};

// Spool files are the server's user's only, whatever the umask of whoever
// writes them (qzctl's is the user's own).
TEST_F(SpoolIo, FilesAreForTheirUserOnly) {
  namespace fs = std::filesystem;
  // Under umask 022, files would normally be readable by group and others. The test expects owner
  // read and write only for every kind of spool write.
  const mode_t before = ::umask(022);
  const std::string folder = (temp() / "s").string();
  ASSERT_TRUE(ReplaceFile(folder + "/replaced", "x"));
  auto made = WriteNewFile(
      folder, [] { return std::optional<std::string>("new"); }, "x");
  // The copy takes its bytes from the file made just above, under a fresh name.
  auto copied = CopyNewFile(
      folder, [] { return std::optional<std::string>("copy"); }, folder + "/replaced");
  ::umask(before);
  // The checks come after the umask is restored, so a failing ASSERT cannot leave 022 in force for
  // later tests.
  ASSERT_TRUE(made && copied);
  for (const std::string& path : {folder + "/replaced", *made, *copied})
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write) << path;
  EXPECT_EQ(test::ReadFile(*copied), "x");
}

// The result is the folder joined with the name the callback returned, and the missing "a/b" is
// created on the way.
TEST_F(SpoolIo, ANewFileLandsInMissingFolders) {
  std::string folder = (temp() / "a" / "b").string();
  auto path = WriteNewFile(
      folder, [] { return std::optional<std::string>("n"); }, "bytes");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, folder + "/n");
  EXPECT_EQ(ReadFile(*path), "bytes");
}

TEST_F(SpoolIo, ClashesMakeNewNamesUntilTheTriesAreUsedUp) {
  // The files "0" to "kNewFileTries" already exist. The counting namer therefore clashes on every
  // try, and WriteNewFile must give up after exactly kNewFileTries names.
  for (int i = 0; i < kNewFileTries + 1; ++i) WriteFile(temp() / std::to_string(i), "old");
  int next = 0;
  auto name = [&] { return std::optional<std::string>(std::to_string(next++)); };
  EXPECT_FALSE(WriteNewFile(temp().string(), name, "new"));
  EXPECT_EQ(next, kNewFileTries);
  // With "3" removed, names 0 to 2 clash and the fourth try takes "3". File "2" must keep "old",
  // so a clash never overwrites.
  fs::remove(temp() / "3");
  next = 0;
  auto path = WriteNewFile(temp().string(), name, "new");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (temp() / "3").string());
  EXPECT_EQ(ReadFile(temp() / "2"), "old");
}

// When the namer yields no name the write fails, and nothing, not even a temporary file, is left
// in the folder.
TEST_F(SpoolIo, NoNameNoFile) {
  EXPECT_FALSE(WriteNewFile(
      temp().string(), [] { return std::optional<std::string>(); }, "x"));
  EXPECT_TRUE(fs::is_empty(temp()));
}

// A writer killed at any moment leaves the whole file or none: never a
// partly written one under the name.
TEST_F(SpoolIo, AKilledWriterLeavesTheWholeFileOrNone) {
  // 64 MiB makes the write slow enough for kills at 0 to 60 ms to land at different stages of it.
  const std::string bytes(64 * 1024 * 1024, 'm');
  for (int delayMs : {0, 5, 20, 60}) {
    const fs::path folder = temp() / ("kill" + std::to_string(delayMs));
    fs::create_directories(folder);
    // The child runs the write and leaves with _exit, so it never returns into the test framework
    // or runs exit handlers.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      WriteNewFile(
          folder.string(), [] { return std::optional<std::string>("bob.1"); }, bytes);
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // An empty folder passes. Any entry must carry the final name and the full size, so a leftover
    // under a temporary name or a short file fails.
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_EQ(entry.path().filename(), "bob.1") << delayMs;
      EXPECT_EQ(fs::file_size(entry.path()), bytes.size()) << delayMs;
    }
  }
}

TEST_F(SpoolIo, ReadsAndAppends) {
  std::string path = (temp() / "deep" / "log").string();
  // Reading a missing file gives no result.
  EXPECT_FALSE(ReadWholeFile(path));
  // Appending nothing still creates the file and its "deep" folder. The embedded NUL must survive,
  // so writes go by length, not by C string.
  ASSERT_TRUE(AppendToFile(path, ""));
  ASSERT_TRUE(AppendToFile(path, std::string("a\0b", 3)));
  EXPECT_EQ(ReadWholeFile(path), std::string("a\0b", 3));
  ASSERT_TRUE(ReplaceFile((temp() / "x" / "y").string(), "z"));
  EXPECT_EQ(ReadWholeFile((temp() / "x" / "y").string()), "z");
}

}  // namespace
}  // namespace zelko::mail
