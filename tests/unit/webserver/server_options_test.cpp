// The web server's command line as the launcher passes it on.
#include "webserver/server_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelko::web {
namespace {

ParsedOptions Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "zelko");
  return ParseServerOptions(static_cast<int>(args.size()), args.data());
}

TEST(ParseServerOptions, TakesWhatTheManagerSends) {
  struct Case {
    std::vector<const char*> args;
    int port;
    std::string folder;
    std::string report;
  };
  const Case cases[] = {
      {{"-p", "8080", "-d", "/srv/z", "-m", "/opt/m"}, 8080, "/srv/z", "/opt/m"},
      // The unquoted instance folder arrives split and is joined with single blanks.
      {{"-p", "81", "-d", "/srv/my", "zelko", "81", "-m", "/opt/m"}, 81, "/srv/my zelko 81", "/opt/m"},
      // The quoted -m folder is one argument, blanks and all.
      {{"-p", "80", "-d", "/srv/z", "-m", "/home/op/Trelvan Manager"}, 80, "/srv/z", "/home/op/Trelvan Manager"},
      // Order does not matter; a word that looks like an option but is not one stays in the folder.
      {{"-d", "/srv/a", "-x", "b", "-m", "/m", "-p", "65000"}, 65000, "/srv/a -x b", "/m"},
      // Without -m the report goes to the working folder.
      {{"-p", "80", "-d", "/srv/z"}, 80, "/srv/z", "."},
  };
  for (const Case& c : cases) {
    ParsedOptions parsed = Parse(c.args);
    EXPECT_TRUE(parsed.ok()) << parsed.error;
    EXPECT_EQ(parsed.options.port, c.port);
    EXPECT_EQ(parsed.options.instanceFolder, c.folder);
    EXPECT_EQ(parsed.options.reportFolder, c.report);
  }
}

TEST(ParseServerOptions, RefusesBadLinesButKeepsTheReportFolder) {
  struct Case {
    std::vector<const char*> args;
    std::string error;
  };
  const Case cases[] = {
      {{"-p", "79", "-d", "/s", "-m", "/m"}, "Bad port \"79\": give a number from 80 to 65000"},
      {{"-p", "65001", "-d", "/s", "-m", "/m"}, "Bad port \"65001\": give a number from 80 to 65000"},
      {{"-p", "8o", "-d", "/s", "-m", "/m"}, "Bad port \"8o\": give a number from 80 to 65000"},
      {{"-p", "", "-d", "/s", "-m", "/m"}, "Bad port \"\": give a number from 80 to 65000"},
      {{"-p", "-d", "/s", "-m", "/m"}, "No port after -p"},
      {{"-d", "/s", "-m", "/m"}, "No port given (-p PORT)"},
      {{"-p", "80", "-m", "/m"}, "No instance folder given (-d FOLDER)"},
      {{"-p", "80", "-d", "-m", "/m"}, "No instance folder after -d"},
      {{"stray", "-p", "80", "-d", "/s", "-m", "/m"}, "Unexpected argument \"stray\""},
  };
  for (const Case& c : cases) {
    ParsedOptions parsed = Parse(c.args);
    EXPECT_EQ(parsed.error, c.error);
    EXPECT_EQ(parsed.options.reportFolder, "/m") << c.error;
  }
  EXPECT_EQ(Parse({"-p", "80", "-d", "/s", "-m"}).error, "No report folder after -m");
  EXPECT_EQ(Parse({}).error, "No port given (-p PORT)");
}

}  // namespace
}  // namespace zelko::web
