// qzctl's commands run in-process against a temporary working folder, as a
// user runs them: every command's usage errors from the one table, the
// answers of list, ping, install, info, remove and the mail commands.
#include "manager/cli/qzctl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "tests/unit/manager/cli/qzctl_run.h"
#include "tests/unit/manager/manager_test_support.h"

namespace zelko {
namespace {

namespace fs = std::filesystem;

using test::QzctlRun;

// Commands run with m_source as the caller's folder, so they read and write their files there.
// Separate Qzctl calls share nothing but those files: a setting written by one call is what the
// next call reads back.
class QzctlTest : public test::ManagerTest {
 protected:
  // The base setup runs first because it provides m_source, which the empty program files are
  // written into.
  void SetUp() override {
    ManagerTest::SetUp();
    // The server rows are shown when their programs are there.
    test::WriteFile(m_source / "zelkomail", "");
    test::WriteFile(m_source / "zelkochat", "");
  }
  // Each call is a fresh in-process run with no terminal input; RunQzctlInProcess hands back the
  // exit code and both captured streams.
  QzctlRun Qzctl(std::vector<std::string> args) { return test::RunQzctlInProcess(args, m_source); }
};

// Every list here is one the usage table rejects: no command, an unknown word or option, a missing
// operand, one word too many, or an option the command does not take (start --json, mail retry
// --json).
TEST_F(QzctlTest, WordsThatNoCommandTakesGetTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"list", "extra"},
      {"start"},
      {"stop", "a", "b"},
      {"remove"},
      {"install", "folder"},
      {"install", "folder", "8080", "shop", "more"},
      {"info", "row"},
      {"info", "row", "--port"},
      {"info", "row", "--colour", "red"},
      {"ping"},
      {"start", "row", "--json"},
      {"mail"},
      {"mail", "bogus"},
      {"mail", "queue", "extra"},
      {"mail", "retry", "--json"},
      {"mail", "remove"},
      {"mail", "set", "ZELKOMAIL_PACING"},
      {"mail", "tls", "a", "b", "c"},
      {"mail", "dkim", "a", "b", "c"},
      {"mail", "dkim", "a", "--activate"},
      {"mail", "dkim", "a", "--activate", "s", "--force"},
      {"mail", "dkim", "a", "--bogus"},
      {"mail", "dkim", "--force"},
      {"mail", "check"},
  };
  // Each list must end with kExitUsage, with a usage text on standard error and nothing on
  // standard output.
  for (const auto& args : cases) {
    QzctlRun run = Qzctl(args);
    std::string shown;
    // The words are joined with a trailing blank, only so that a failure names its case; the empty
    // list shows as "".
    for (const std::string& arg : args) shown += arg + " ";
    EXPECT_EQ(run.code, cli::kExitUsage) << shown;
    // Only the head is checked, since the rest of the usage text may list every command.
    EXPECT_TRUE(run.err.starts_with("usage: qzctl ")) << shown << run.err;
    EXPECT_EQ(run.out, "") << shown;
  }
  // --help is not an error: it exits with kExitDone and prints the usage on standard output, the
  // reverse of the cases above.
  QzctlRun help = Qzctl({"--help"});
  EXPECT_EQ(help.code, cli::kExitDone);
  // Continuation lines are indented to align after "usage: ". Each line may sit anywhere in the
  // text, so only their presence is checked.
  for (const char* line : {"usage: qzctl [--yes|--no] list [--json]\n", "       qzctl autostart [on|off ROW...]\n",
                           "       qzctl mail check DOMAIN [--host NAME] [--json]\n"})
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
}

// Both server programs exist (SetUp), so both rows are listed. The text form is tab-separated, and
// the mail row comes first.
TEST_F(QzctlTest, ListShowsTheRowsAsTextAndJson) {
  QzctlRun text = Qzctl({"list"});
  EXPECT_EQ(text.code, cli::kExitDone);
  EXPECT_TRUE(text.out.starts_with("zelkomail\t")) << text.out;
  EXPECT_NE(text.out.find("\nzelkochat\t"), std::string::npos) << text.out;
  QzctlRun json = Qzctl({"list", "--json"});
  EXPECT_EQ(json.code, cli::kExitDone);
  // Numbers and stable words, not the texts the table shows.
  EXPECT_NE(json.out.find("{\"folder\": \"zelkomail\", \"port\": 25, \"state\": \"stopped\""), std::string::npos)
      << json.out;
  // The chat server's three ports are a JSON array, while the text table shows the same ports as
  // the range 2062-2064.
  EXPECT_NE(json.out.find("{\"folder\": \"zelkochat\", \"ports\": [2062, 2063, 2064], \"state\": \"stopped\""),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"kind\": \"mail\""), std::string::npos) << json.out;
  // The table's status word "Stop" must not leak into JSON, where the state is "stopped"; the next
  // line shows that the text form still uses it.
  EXPECT_EQ(json.out.find("Stop"), std::string::npos) << json.out;
  EXPECT_NE(text.out.find("\t2062-2064\tStop\t"), std::string::npos) << text.out;  // the table as it was
}

// A port is read as the window's dialogs read it (port_text.h).
TEST_F(QzctlTest, PortsAreTakenAsTheDialogsTakeThem) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string said;  // the start of standard output
  };
  // "8O" holds a letter O, so it is not an integer; 79 and 65001 lie just outside 80..65000. Each
  // is refused with kExitFailed, not the usage code, and the message goes to standard output. The
  // last case's said is "", which every output starts with, so only its exit code counts.
  const Case cases[] = {
      {{"ping", "8O"}, cli::kExitFailed, "Please enter an integer.\n"},
      {{"ping", "79"}, cli::kExitFailed, "Please enter an integer between 80 and 65000.\n"},
      {{"install", "site", "65001"}, cli::kExitFailed, "Please enter an integer between 80 and 65000.\n"},
      {{"info", "zelkomail", "--port", "x"}, cli::kExitFailed, ""},
  };
  for (const Case& c : cases) {
    QzctlRun run = Qzctl(c.args);
    // Every case has at least two words, so args[1] always exists.
    EXPECT_EQ(run.code, c.code) << c.args[0] << " " << c.args[1];
    EXPECT_TRUE(run.out.starts_with(c.said)) << run.out << run.err;
  }
}

// The instance is registered on port 8081, and the fixture's document is then released, so every
// later step goes through qzctl runs alone.
TEST_F(QzctlTest, InstallInfoAndRemoveAnInstance) {
  WithInstance(temp() / "sites" / "shop", 8081);
  m_doc.reset();
  // The row is named by its port. The new port " +8082 " has blanks and a plus sign and is still
  // accepted, as the dialogs accept it. --yes answers the confirmation.
  QzctlRun info = Qzctl({"--yes", "info", "8081", "--port", " +8082 ", "--description", "the shop"});
  EXPECT_EQ(info.code, cli::kExitDone) << info.out << info.err;
  QzctlRun list = Qzctl({"list"});
  // The new port appears as its own tab-delimited column, with the new description on the same
  // listing.
  EXPECT_NE(list.out.find("\t8082\t"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("the shop"), std::string::npos) << list.out;
  // An unknown row name is a failure, not a usage error, and the message points at list.
  QzctlRun missing = Qzctl({"start", "nosuch"});
  EXPECT_EQ(missing.code, cli::kExitFailed);
  EXPECT_EQ(missing.err, "qzctl: no row \"nosuch\"; see qzctl list\n");
  // The row is now addressed by its new port; after removal, no line of the listing contains 8082.
  QzctlRun removed = Qzctl({"--yes", "remove", "8082"});
  EXPECT_EQ(removed.code, cli::kExitDone) << removed.out << removed.err;
  EXPECT_EQ(Qzctl({"list"}).out.find("8082"), std::string::npos);
}

// The cases run in order on one folder. The first mail set lists the default pacing, and the
// second shows the recipient limit written in between, marked "(file)".
TEST_F(QzctlTest, MailCommandsWorkOnTheWorkingFolder) {
  struct Case {
    std::vector<std::string> args;
    // The text is searched anywhere in the output; mail log's "" matches any output, so that case
    // tests only the exit code.
    std::string said;  // a line of standard output
  };
  const Case cases[] = {
      {{"mail", "queue"}, "Mail queue is empty\n"},
      {{"mail", "queue", "--json"}, "[]\n"},
      {{"mail", "retry"}, "Mail queue is empty\n"},
      {{"mail", "set"}, "ZELKOMAIL_PACING=on (default)\n"},
      {{"mail", "set", "ZELKOMAIL_MAX_RECIPIENTS", "10"}, "ZELKOMAIL_MAX_RECIPIENTS=10 written to "},
      {{"mail", "set"}, "ZELKOMAIL_MAX_RECIPIENTS=10 (file)\n"},
      {{"mail", "tls"}, "Outbound: off (clear text)\n"},
      {{"mail", "dkim"}, "No DKIM keys: make one with qzctl mail dkim DOMAIN\n"},
      {{"mail", "log"}, ""},
  };
  for (const Case& c : cases) {
    QzctlRun run = Qzctl(c.args);
    EXPECT_EQ(run.code, cli::kExitDone) << c.args[1] << run.err;
    EXPECT_NE(run.out.find(c.said), std::string::npos) << c.args[1] << ": " << run.out;
  }
  // Writing a setting is what created zelkomail.conf in the working folder.
  EXPECT_TRUE(fs::exists(m_source / "zelkomail.conf"));
}

// A second key waits beside the first until it is activated; a selector's
// key is replaced only with --force.
TEST_F(QzctlTest, MailDkimKeepsTheSigningKeyUntilTheNewOneIsActivated) {
  // The steps run in order and depend on one another. Selector one signs at once because no key
  // existed; two and three wait. One and two cannot be made again without --force. Activating two
  // makes it the signer and removes one. Activating two again fails.
  struct Step {
    std::vector<std::string> args;
    int code;
    std::string said;  // a part of standard output, or of standard error when refused
  };
  const Step steps[] = {
      {{"mail", "dkim", "example.test", "one"}, cli::kExitDone, "is signed with it from now on"},
      {{"mail", "dkim", "example.test", "two"},
       cli::kExitDone,
       "it waits: the key of selector one signs until you activate it.\n"},
      {{"mail", "dkim", "example.test", "three"},
       cli::kExitDone,
       "\"\nOnce qzctl mail check example.test finds it, run:\n  qzctl mail dkim example.test --activate three\n"},
      {{"mail", "dkim"}, cli::kExitDone, "two._domainkey.example.test TXT \"v=DKIM1; k=rsa; p="},
      {{"mail", "dkim", "example.test", "one"},
       cli::kExitFailed,
       "qzctl: the selector one of example.test has a key already; --force replaces it"},
      {{"mail", "dkim", "example.test", "two"}, cli::kExitFailed, "the selector two of example.test has a key already"},
      {{"mail", "dkim", "example.test", "--activate", "four"},
       cli::kExitFailed,
       "qzctl: no waiting key of selector four for example.test\n"},
      {{"mail", "dkim", "example.test", "--activate", "two"},
       cli::kExitDone,
       "The key of selector two signs the mail of example.test from now on.\nThe key of selector one is removed"},
      {{"mail", "dkim", "example.test", "--activate", "two"},
       cli::kExitFailed,
       "qzctl: the key of selector two signs already\n"},
      {{"mail", "dkim", "example.test", "two", "--force"}, cli::kExitDone, "is signed with it from now on"},
  };
  for (const Step& step : steps) {
    QzctlRun run = Qzctl(step.args);
    std::string shown;
    for (const std::string& arg : step.args) shown += arg + " ";
    EXPECT_EQ(run.code, step.code) << shown << run.out << run.err;
    // A refused step's words are looked for on standard error, and a successful one's on standard
    // output.
    const std::string& said = step.code == cli::kExitDone ? run.out : run.err;
    EXPECT_NE(said.find(step.said), std::string::npos) << shown << said;
  }
  // After the steps, one's key is gone, two signs, and three, never activated, is still listed as
  // waiting on the last line.
  QzctlRun list = Qzctl({"mail", "dkim"});
  EXPECT_EQ(list.out.find("one._domainkey"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("three._domainkey.example.test TXT"), std::string::npos) << list.out;
  EXPECT_TRUE(list.out.ends_with("\"  (waiting)\n")) << list.out;  // three still waits
}

// A zelkomail.conf that cannot be read is named with exit code 1: not listed
// as defaults, not written over.
TEST_F(QzctlTest, MailSetRefusesASettingsFileItCannotRead) {
  // A directory in place of the settings file makes every read fail with the system's "Is a
  // directory" text.
  fs::create_directory(m_source / "zelkomail.conf");
  const std::string error = "cannot read " + (m_source / "zelkomail.conf").string() + ": Is a directory\n";
  // Listing the settings and writing one must both stop at that error, print nothing on standard
  // output, and leave the directory in place.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"mail", "set"}, std::vector<std::string>{"mail", "set", "ZELKOMAIL_PACING", "off"}}) {
    QzctlRun run = Qzctl(args);
    EXPECT_EQ(run.code, cli::kExitFailed) << args.size();
    EXPECT_EQ(run.err, error);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_TRUE(fs::is_directory(m_source / "zelkomail.conf"));
}

}  // namespace
}  // namespace zelko
