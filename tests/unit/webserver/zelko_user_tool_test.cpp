// The staged zelko-user tool: add, list, remove, and its exit codes for bad
// input (1) and wrong command lines (2).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/instance_layout.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using zelko::test::ProgramResult;
using zelko::test::RunProgram;

// Runs the staged zelko-user program from ZELKO_DIST_DIR as a child process and captures its exit
// code, stdout and stderr.
class ZelkoUserTool : public zelko::test::TempDirTest {
 protected:
  ProgramResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(ZELKO_DIST_DIR) + "/zelko-user");
    return RunProgram(args);
  }
  // The fixture does not create this folder; each test creates it when it needs it.
  std::string Folder() const { return (temp() / "inst").string(); }
};

// The first add creates the user file, with sysop alongside alice. The list comes out sorted, one
// name per line, and sysop itself can be removed.
TEST_F(ZelkoUserTool, AddListRemove) {
  std::filesystem::create_directories(Folder());
  ProgramResult r = Run({"add", Folder(), "alice"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(zelko::UserFileOf((temp() / "inst").string())));
  r = Run({"add", Folder(), "bob"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  r = Run({"list", Folder()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "alice\nbob\nsysop\n");
  r = Run({"remove", Folder(), "sysop"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  r = Run({"list", Folder()});
  EXPECT_EQ(r.out, "alice\nbob\n");
}

// Refused inputs: a 17-character name, an empty name, a slash, "." and "..", control characters,
// removing an unknown user, and a missing instance folder for either list or add.
TEST_F(ZelkoUserTool, BadInputFailsWithAReason) {
  const std::vector<std::vector<std::string>> cases = {
      {"add", "FOLDER", "abcdefghijklmnopq"},
      {"add", "FOLDER", ""},
      {"add", "FOLDER", "a/b"},
      {"add", "FOLDER", "."},
      {"add", "FOLDER", ".."},
      {"add", "FOLDER", "evil\nroot"},
      {"add", "FOLDER", "tab\there"},
      {"remove", "FOLDER", "nobody"},
      {"list", "MISSING"},
      {"add", "MISSING", "alice"},
  };
  std::filesystem::create_directories(Folder());
  ASSERT_EQ(Run({"add", Folder(), "alice"}).exitCode, 0);
  // Each case is taken by copy so the FOLDER and MISSING placeholders can be replaced before the
  // run.
  for (std::vector<std::string> args : cases) {
    for (std::string& a : args) {
      if (a == "FOLDER") a = Folder();
      if (a == "MISSING") a = (temp() / "missing").string();
    }
    ProgramResult r = Run(args);
    EXPECT_EQ(r.exitCode, 1) << args[0] << " " << args.back();
    // Every failure writes to stderr starting with "zelko-user: " and leaves stdout empty.
    EXPECT_EQ(r.err.rfind("zelko-user: ", 0), 0u) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  ProgramResult r = Run({"add", Folder(), "alice"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("exists already"), std::string::npos);
  // None of the failed commands changed the user file, and add on a missing folder did not create
  // it.
  EXPECT_EQ(Run({"list", Folder()}).out, "alice\nsysop\n");
  EXPECT_FALSE(std::filesystem::exists(temp() / "missing"));
}

TEST_F(ZelkoUserTool, AFolderInPlaceOfTheUserFileFailsWithAReason) {
  // A folder sits at the user file's path, so add, remove and list must each fail with the same
  // one-line message.
  std::filesystem::create_directories(zelko::UserFileOf(Folder()));
  for (std::vector<std::string> args :
       {std::vector<std::string>{"add", Folder(), "alice"}, std::vector<std::string>{"remove", Folder(), "sysop"},
        std::vector<std::string>{"list", Folder()}}) {
    ProgramResult r = Run(args);
    EXPECT_EQ(r.exitCode, 1) << args[0];
    EXPECT_EQ(r.err, "zelko-user: " + zelko::UserFileOf(Folder()) + " is not a regular file\n");
  }
}

TEST_F(ZelkoUserTool, WrongCommandLineShowsUsage) {
  // The cases cover no arguments, too few or too many arguments, an unknown command, and an extra
  // argument to list.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"list"},
      {"add", Folder()},
      {"remove", Folder(), "a", "b"},
      {"rename", Folder(), "a"},
      {"list", Folder(), "x"},
  };
  for (const auto& args : cases) {
    ProgramResult r = Run(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("usage: zelko-user add FOLDER NAME"), std::string::npos);
  }
  // No usage error creates the instance folder.
  EXPECT_FALSE(std::filesystem::exists(temp() / "inst"));
}

}  // namespace
