// Detached starts as WinExec gives them: the Windows splitting, the result
// codes of each kind of failure, a session of its own with the standard
// streams on /dev/null, and the program check that guards terminations.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace zelko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Blanks and tabs separate words, and a run of them counts as one. Quotes group blanks into a word
// and join with the text next to them, so x"y z"w is the single word xy zw. A bare pair of quotes
// gives one empty word, and a quote that is never closed runs to the end.
TEST(SplitWindowsCommandLine, BlanksSeparateAndQuotesGroup) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"zelko -p 80", {"zelko", "-p", "80"}},
      {"a\t b  c ", {"a", "b", "c"}},
      {"-m \"/home/op/Trelvan Manager\"", {"-m", "/home/op/Trelvan Manager"}},
      {"x\"y z\"w", {"xy zw"}},
      {"\"\"", {""}},
      {"\"open quote to the end", {"open quote to the end"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitWindowsCommandLine(c.line), c.words) << c.line;
}

class Process : public test::TempDirTest {};

// The text file has its execute bits but is no program, so it gives the bad-format code. The plain
// script lacks them and gives access denied, a check that runs only when the test is not root.
TEST_F(Process, WinExecGivesTheWindowsCodeOfEachFailure) {
  fs::path text = temp() / "text";
  test::WriteFile(text, "just words\n");
  ::chmod(text.c_str(), 0755);
  fs::path plain = temp() / "plain";
  test::WriteFile(plain, "#!/bin/sh\n");
  ::chmod(plain.c_str(), 0644);
  struct Case {
    std::string line;
    int result;
  };
  // Unquoted, the path with a blank is split there, so its first word names a missing file.
  // Quoted, the path is whole, but its folder is missing, which gives path-not-found instead. A
  // folder given as the program gives access denied.
  const Case cases[] = {
      {"", kExecFileNotFound},
      {(temp() / "missing").string() + " -p 80", kExecFileNotFound},
      {(temp() / "no folder" / "zelko").string(), kExecFileNotFound},  // split at the blank: "…/no" is missing
      {"\"" + (temp() / "no folder" / "zelko").string() + "\"", kExecPathNotFound},
      {text.string(), kExecBadFormat},
      {temp().string(), kExecAccessDenied},
      {"/bin/true -x", kExecStarted},
  };
  for (const Case& c : cases) EXPECT_EQ(WinExec(c.line), c.result) << c.line;
  if (::geteuid() != 0) {
    EXPECT_EQ(WinExec(plain.string()), kExecAccessDenied);
  }
}

// The child's session id differs from the test's, and /proc shows descriptors 0, 1 and 2 linked to
// /dev/null. ProcessRunsProgram matches the running program's name and gives false once the
// process has ended.
TEST_F(Process, ADetachedProgramRunsInItsOwnSessionWithQuietStreams) {
  SpawnResult result = SpawnDetached("sleep", {"sleep", "30"});
  ASSERT_TRUE(result.pid) << result.error;
  pid_t pid = *result.pid;
  EXPECT_TRUE(ProcessRuns(pid));
  EXPECT_NE(::getsid(pid), ::getsid(0));
  for (int fd : {0, 1, 2})
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), "/dev/null");
  EXPECT_TRUE(ProcessRunsProgram(pid, "sleep"));
  EXPECT_FALSE(ProcessRunsProgram(pid, "zelkomail"));
  EXPECT_TRUE(TerminateProcessId(pid));
  EXPECT_TRUE(test::WaitFor([&] { return !ProcessRuns(pid); }, 5s));
  EXPECT_FALSE(ProcessRunsProgram(pid, "sleep"));
}

// A start that fails gives no id and carries the errno of the failure, here ENOENT.
TEST_F(Process, AProgramThatCannotStartGivesNoId) {
  SpawnResult result = SpawnDetached((temp() / "missing").string(), {"missing"});
  EXPECT_FALSE(result.pid);
  EXPECT_EQ(result.error, ENOENT);
}

// The tool is a script that creates the file named by its argument. It is found by its bare name
// only through the working folder, which is restored before the checks so that a failing check
// leaves the test's folder unchanged. The file appears once the detached child has run, hence the
// wait.
TEST_F(Process, ABareNameIsFoundInTheWorkingFolderFirst) {
  fs::path tool = temp() / "zelko-probe-tool";
  test::WriteFile(tool, "#!/bin/sh\ntouch \"$1\"\n");
  ::chmod(tool.c_str(), 0755);
  fs::path previous = fs::current_path();
  fs::current_path(temp());
  int result = WinExec("zelko-probe-tool " + (temp() / "ran").string());
  fs::current_path(previous);
  EXPECT_EQ(result, kExecStarted);
  EXPECT_TRUE(test::WaitFor([&] { return fs::exists(temp() / "ran"); }, 5s));
}

// Ids 0 and -1 are refused both as running and for termination, and an id far above the usual
// range runs no program.
TEST(ProcessChecks, IdsThatNameNothingAreNeitherRunningNorEnded) {
  EXPECT_FALSE(ProcessRuns(0));
  EXPECT_FALSE(ProcessRuns(-1));
  EXPECT_FALSE(TerminateProcessId(0));
  EXPECT_FALSE(TerminateProcessId(-1));
  EXPECT_FALSE(ProcessRunsProgram(999999999, "sleep"));
}

}  // namespace
}  // namespace zelko
