// The launcher zelko: started with the manager's launch line, split the way
// Windows splits it, it hands exactly those words to trelvanserver_main and
// exits with its result. The probe library records what arrives; the real
// library in dist/ shows the same through its start report.
#include <gtest/gtest.h>

#include <filesystem>

#include "manager/core/launch_line.h"
#include "platform/process.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace zelko::test {
namespace {

using namespace std::chrono_literals;

class Launcher : public TempDirTest {
 protected:
  struct Outcome {
    std::optional<int> exitCode;
    std::vector<std::string> args;  // as the library saw them, argv[0] first
  };

  // Runs the probe launcher with `argv` (argv[0] its path).
  Outcome RunProbe(const std::vector<std::string>& argv, int result = 0) {
    ChildOptions options;
    options.environment = {"ZELKO_PROBE_OUT=" + (temp() / "args").string(),
                           "ZELKO_PROBE_RESULT=" + std::to_string(result)};
    options.stdoutPath = temp() / "stdout";
    options.stderrPath = temp() / "stderr";
    ChildProcess launcher(argv, options);
    Outcome outcome{launcher.Wait(10s), {}};
    std::string recorded = ReadFile(temp() / "args");
    std::vector<std::string> fields;
    for (size_t start = 0, end; (end = recorded.find('\0', start)) != std::string::npos; start = end + 1)
      fields.push_back(recorded.substr(start, end - start));
    if (!fields.empty() && std::to_string(fields.size() - 1) == fields[0])
      outcome.args.assign(fields.begin() + 1, fields.end());
    return outcome;
  }

  const std::string m_probe = ZELKO_PROBE_DIR "/zelko";
};

TEST_F(Launcher, WithoutArgumentsTheLibraryGetsCountOne) {
  Outcome outcome = RunProbe({m_probe});
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.args, std::vector<std::string>{m_probe});
}

TEST_F(Launcher, ManagerLaunchLinesArriveAsWindowsSplitsThem) {
  struct Case {
    int port;
    std::string instanceFolder;
    std::string workingFolder;
    std::vector<std::string> expected;  // after argv[0]
  };
  const Case cases[] = {
      {8080, "/srv/zelko8080", "/opt/manager", {"-p", "8080", "-d", "/srv/zelko8080", "-m", "/opt/manager"}},
      // The instance folder is not quoted: its words arrive one by one.
      {81, "/srv/my zelko 81", "/opt/manager", {"-p", "81", "-d", "/srv/my", "zelko", "81", "-m", "/opt/manager"}},
      // The working folder is quoted: one argument, without the quotes.
      {80, "/srv/z", "/home/op/Trelvan Manager", {"-p", "80", "-d", "/srv/z", "-m", "/home/op/Trelvan Manager"}},
  };
  for (const Case& c : cases) {
    std::string line = BuildLaunchLine(ZELKO_PROBE_DIR, c.port, c.instanceFolder, c.workingFolder);
    std::vector<std::string> argv = SplitWindowsCommandLine(line);
    Outcome outcome = RunProbe(argv);
    std::vector<std::string> expected{m_probe};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(outcome.exitCode, 0) << line;
    EXPECT_EQ(outcome.args, expected) << line;
  }
}

TEST_F(Launcher, ExitsWithTheLibrarysResultAndPrintsNothing) {
  for (int result : {0, 1, 6, 77, 255}) {
    Outcome outcome = RunProbe({m_probe, "-p", "80"}, result);
    EXPECT_EQ(outcome.exitCode, result);
    EXPECT_EQ(ReadFile(temp() / "stdout"), "");
    EXPECT_EQ(ReadFile(temp() / "stderr"), "");
  }
}

// The library is found beside the launcher's own file, not beside the name
// it was started by nor along the loader's search path: a link elsewhere
// loads the library installed with the launcher, and a copy without one
// says so (LD_LIBRARY_PATH pointing at the library changes nothing).
TEST_F(Launcher, LoadsTheLibraryBesideItsOwnFile) {
  std::filesystem::create_directories(temp() / "elsewhere");
  std::filesystem::create_symlink(m_probe, temp() / "elsewhere" / "zelko-link");
  std::filesystem::copy_file(m_probe, temp() / "elsewhere" / "zelko");
  const std::string copy = (temp() / "elsewhere" / "zelko").string();
  Outcome linked = RunProbe({(temp() / "elsewhere" / "zelko-link").string(), "-p", "81"}, 5);
  EXPECT_EQ(linked.exitCode, 5);
  EXPECT_EQ(linked.args, (std::vector<std::string>{(temp() / "elsewhere" / "zelko-link").string(), "-p", "81"}));

  ChildOptions options;
  options.environment = {"LD_LIBRARY_PATH=" ZELKO_PROBE_DIR};
  ProgramResult copied = RunProgram({copy, "-p", "81"}, options, 10s);
  EXPECT_EQ(copied.exitCode, 127);
  EXPECT_EQ(copied.err.rfind("zelko: cannot load " + (temp() / "elsewhere" / "libzelkoweb.so").string() + ": ", 0), 0u)
      << copied.err;
}

// The dist launcher with the stand-in library: failures come back as the
// exit code, with the reason in error.log in the (quoted) -m folder.
TEST_F(Launcher, DistLauncherPassesTheServersFailureThrough) {
  struct Case {
    std::string port;
    std::string instanceFolder;  // below temp()
    int exitCode;
    std::string errorText;
  };
  std::filesystem::create_directories(temp() / "my instance");
  const Case cases[] = {
      {"79", "my instance", 2, "Bad port \"79\": give a number from 80 to 65000"},
      {"65001", "my instance", 2, "Bad port \"65001\": give a number from 80 to 65000"},
      {"8080", "no such  folder", 3, "Instance folder not found: " + (temp() / "no such folder").string()},
  };
  std::filesystem::path working = temp() / "manager work";
  std::filesystem::create_directories(working);
  for (const Case& c : cases) {
    std::string line = std::string(ZELKO_DIST_DIR) + "/zelko -p " + c.port + " -d " +
                       (temp() / c.instanceFolder).string() + " -m \"" + working.string() + "\"";
    ChildOptions options;
    options.workDir = working;
    ProgramResult result = RunProgram(SplitWindowsCommandLine(line), options, 20s);
    EXPECT_EQ(result.exitCode, c.exitCode) << line;
    EXPECT_EQ(ReadFile(working / "error.log"), c.errorText) << line;
    EXPECT_EQ(result.err, "zelko: " + c.errorText + "\n") << "the failure is shown on a terminal too";
    EXPECT_FALSE(std::filesystem::exists(working / "success.log"));
    std::filesystem::remove(working / "error.log");
  }
}

// By hand: no arguments or --help show how to call it, and the failure that
// error.log holds (exit code and error.log as for any failure).
TEST_F(Launcher, DistLauncherShowsItsUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string errorText;
  };
  const Case cases[] = {
      {{}, "No port given (-p PORT)"},
      {{"--help"}, "Unexpected argument \"--help\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{std::string(ZELKO_DIST_DIR) + "/zelko"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildOptions options;
    options.workDir = temp();
    ProgramResult result = RunProgram(argv, options, 20s);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err.rfind("usage: zelko -p PORT -d INSTANCE_FOLDER -m \"REPORT FOLDER\"\n", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("zelko: " + c.errorText + "\n"), std::string::npos) << result.err;
    EXPECT_EQ(ReadFile(temp() / "error.log"), c.errorText);
    std::filesystem::remove(temp() / "error.log");
  }
}

}  // namespace
}  // namespace zelko::test
