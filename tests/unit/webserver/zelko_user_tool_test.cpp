// The staged zelko-user tool: add, list, remove, and its exit codes for bad
// input (1) and wrong command lines (2).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/instance_layout.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

class ZelkoUserTool : public zelko::test::TempDirTest {
 protected:
  Result Run(std::vector<std::string> args) {
    std::string tool = std::string(ZELKO_DIST_DIR) + "/zelko-user";
    std::filesystem::path outPath = temp() / "out.txt", errPath = temp() / "err.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), tool);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    Result result;
    if (posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = zelko::test::ReadFile(outPath);
    result.err = zelko::test::ReadFile(errPath);
    return result;
  }
  std::string Folder() const { return (temp() / "inst").string(); }
};

TEST_F(ZelkoUserTool, AddListRemove) {
  Result r = Run({"add", Folder(), "alice"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(zelko::UserFileOf((temp() / "inst").string())));
  r = Run({"add", Folder(), "bob"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Run({"list", Folder()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "alice\nbob\nsysop\n");
  r = Run({"remove", Folder(), "sysop"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Run({"list", Folder()});
  EXPECT_EQ(r.out, "alice\nbob\n");
}

TEST_F(ZelkoUserTool, BadInputFailsWithAReason) {
  const std::vector<std::vector<std::string>> cases = {
      {"add", "FOLDER", "abcdefghijklmnopq"}, {"add", "FOLDER", ""}, {"add", "FOLDER", "a/b"},
      {"remove", "FOLDER", "nobody"},         {"list", "MISSING"},
  };
  ASSERT_EQ(Run({"add", Folder(), "alice"}).status, 0);
  for (std::vector<std::string> args : cases) {
    for (std::string& a : args) {
      if (a == "FOLDER") a = Folder();
      if (a == "MISSING") a = (temp() / "missing").string();
    }
    Result r = Run(args);
    EXPECT_EQ(r.status, 1) << args[0] << " " << args.back();
    EXPECT_EQ(r.err.rfind("zelko-user: ", 0), 0u) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  Result r = Run({"add", Folder(), "alice"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("exists already"), std::string::npos);
}

TEST_F(ZelkoUserTool, WrongCommandLineShowsUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"list"},
      {"add", Folder()},
      {"remove", Folder(), "a", "b"},
      {"rename", Folder(), "a"},
      {"list", Folder(), "x"},
  };
  for (const auto& args : cases) {
    Result r = Run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: zelko-user add FOLDER NAME"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(temp() / "inst"));
}

}  // namespace
