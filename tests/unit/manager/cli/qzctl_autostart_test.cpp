// qzctl autostart, run in-process as a user runs it, with a temporary
// XDG_CONFIG_HOME and stand-ins for systemctl and loginctl first on PATH.
// systemd does not run in the test's container (no user instance, no user
// bus), so the stand-ins are small scripts written here that record every
// call and answer as a user instance would: enable and disable make and
// remove the unit's link as systemctl does.
#include "manager/cli/qzctl_autostart.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "manager/cli/qzctl.h"
#include "tests/support/tcp.h"
#include "tests/unit/manager/cli/qzctl_run.h"
#include "tests/unit/manager/manager_test_support.h"

namespace zelko {
namespace {

namespace fs = std::filesystem;
using test::Texts;

using test::QzctlRun;

class QzctlAutostart : public test::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    m_config.emplace("XDG_CONFIG_HOME", (temp() / "config").string());
    m_mailPort.emplace("ZELKOMAIL_PORT", std::nullopt);
    const char* path = std::getenv("PATH");
    m_path.emplace("PATH", (temp() / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    const std::string state = (temp() / "systemd").string();
    fs::create_directories(state);
    StandIn("systemctl", R"(
[ -e "$state/no-user-instance" ] && { echo "Failed to connect to bus: No medium found" >&2; exit 1; }
[ "$1" = --user ] || exit 64
wants="$XDG_CONFIG_HOME/systemd/user/default.target.wants"
case "$2" in
  enable) mkdir -p "$wants" && ln -sf "../$3" "$wants/$3" ;;
  disable) rm -f "$wants/$3" ;;
  is-active) echo inactive; exit 3 ;;
  show|daemon-reload|start|stop|reset-failed) ;;
  *) exit 64 ;;
esac
)");
    StandIn("loginctl", R"(
case "$1" in
  show-user) if [ -e "$state/lingering" ]; then echo yes; else echo no; fi ;;
  --no-ask-password) [ -e "$state/may-linger" ] || { echo "Could not enable linger: Access denied" >&2; exit 1; }
    touch "$state/lingering" ;;
  *) exit 64 ;;
esac
)");
    // The server rows (their programs present) and one instance.
    test::WriteFile(m_source / "zelkomail", "");
    test::WriteFile(m_source / "zelkochat", "");
    m_site = (temp() / "sites" / "zelko8080").string();
    WithInstance(m_site, 8080);
    m_doc.reset();
  }

  // A script named `name` that appends "name ARGS" to the call log, then
  // does `body` with $state set.
  void StandIn(const std::string& name, const std::string& body) {
    const fs::path file = temp() / "bin" / name;
    fs::create_directories(file.parent_path());
    test::WriteFile(file, "#!/bin/sh\nstate='" + (temp() / "systemd").string() + "'\necho \"" + name +
                              " $*\" >> \"$state/calls\"\n" + body);
    fs::permissions(file, fs::perms::owner_all);
  }
  void Flag(const std::string& name) { test::WriteFile(temp() / "systemd" / name, ""); }
  Texts Calls() {
    Texts calls;
    std::string text = fs::exists(temp() / "systemd" / "calls") ? test::ReadFile(temp() / "systemd" / "calls") : "";
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      calls.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    fs::remove(temp() / "systemd" / "calls");
    return calls;
  }
  fs::path Units() const { return temp() / "config" / "systemd" / "user"; }

  QzctlRun Qzctl(std::vector<std::string> args) { return test::RunQzctlInProcess(args, m_source); }

  std::optional<test::ScopedEnv> m_config, m_mailPort, m_path;
  std::string m_site;
  const std::string m_user = Autostart::UserName();
};

TEST_F(QzctlAutostart, WithoutASystemdUserInstanceItSaysSoAndChangesNothing) {
  Flag("no-user-instance");
  for (const Texts& args :
       {Texts{"autostart"}, Texts{"autostart", "on", "zelkomail", "8080"}, Texts{"autostart", "off", "zelkochat"}}) {
    SCOPED_TRACE(args.size());
    QzctlRun run = Qzctl(args);
    EXPECT_EQ(run.code, cli::kExitFailed);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "qzctl: There is no systemd user instance for " + m_user +
                           " here (systemctl --user: Failed to connect to bus: No medium found), so nothing can start "
                           "with the computer. Nothing was changed.\n");
    EXPECT_EQ(Calls(), Texts{"systemctl --user show --property=Version"});
  }
  EXPECT_FALSE(fs::exists(temp() / "config" / "systemd"));
}

TEST_F(QzctlAutostart, OnWritesAndEnablesTheUnitsAndNamesTheLingeringStep) {
  QzctlRun run = Qzctl({"autostart", "on", "zelkomail", "8080"});
  EXPECT_EQ(run.code, cli::kExitDone) << run.err;
  const std::string lines = "zelkomail\t25\ton\tzelkomail.service\n" + m_site + "\t8080\ton\tzelko@8080.service\n";
  const std::string notice = LingerOffNotice(m_user) + "\n";
  EXPECT_EQ(run.out, lines + notice);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Calls(), (Texts{"systemctl --user show --property=Version", "systemctl --user daemon-reload",
                            "systemctl --user enable zelkomail.service", "systemctl --user daemon-reload",
                            "systemctl --user enable zelko@8080.service",
                            "loginctl show-user " + m_user + " --property=Linger --value",
                            "loginctl --no-ask-password enable-linger " + m_user}));
  for (const char* file : {"zelkomail.service", "zelko@.service", "zelko@8080.service.d/zelko.conf"})
    EXPECT_TRUE(fs::exists(Units() / file)) << file;
  EXPECT_NE(test::ReadFile(Units() / "zelko@8080.service.d/zelko.conf").find(" -d " + m_site + " -m "),
            std::string::npos);

  // The listing keeps saying that the rows start only at login.
  run = Qzctl({"autostart"});
  EXPECT_EQ(run.code, cli::kExitDone);
  EXPECT_EQ(run.out, "zelkomail\t25\ton\tzelkomail.service\nzelkochat\t2062-2064\toff\tzelkochat.service\n" + m_site +
                         "\t8080\ton\tzelko@8080.service\n" + notice);

  // Where the user may, lingering is turned on, and the listing is quiet.
  Flag("may-linger");
  run = Qzctl({"autostart", "on", "zelkochat"});
  EXPECT_EQ(run.out, "zelkochat\t2062-2064\ton\tzelkochat.service\n" + LingerOnNotice(m_user) + "\n");
  run = Qzctl({"autostart"});
  EXPECT_EQ(run.out, "zelkomail\t25\ton\tzelkomail.service\nzelkochat\t2062-2064\ton\tzelkochat.service\n" + m_site +
                         "\t8080\ton\tzelko@8080.service\n");
}

TEST_F(QzctlAutostart, OffDisablesAndRemovesTheUnits) {
  ASSERT_EQ(Qzctl({"autostart", "on", "zelkomail", m_site}).code, cli::kExitDone);
  Calls();
  QzctlRun run = Qzctl({"autostart", "off", "8080", "zelkomail"});
  EXPECT_EQ(run.code, cli::kExitDone) << run.err;
  EXPECT_EQ(run.out, m_site + "\t8080\toff\tzelko@8080.service\nzelkomail\t25\toff\tzelkomail.service\n");
  EXPECT_EQ(Calls(), (Texts{"systemctl --user show --property=Version", "systemctl --user disable zelko@8080.service",
                            "systemctl --user is-active zelko@8080.service", "systemctl --user daemon-reload",
                            "systemctl --user disable zelkomail.service",
                            "systemctl --user is-active zelkomail.service", "systemctl --user daemon-reload"}));
  EXPECT_TRUE(fs::is_empty(Units() / "default.target.wants"));
  fs::remove(Units() / "default.target.wants");
  EXPECT_TRUE(fs::is_empty(Units())) << "no unit file is left";
}

// The window offers "Start with the computer" only where it offers Start;
// qzctl reads the same table: a running row is refused, nothing is changed.
TEST_F(QzctlAutostart, ARunningRowIsRefusedAsTheWindowRefusesIt) {
  test::TcpListener listener("0.0.0.0");
  const std::string busy = (temp() / "sites" / "busy").string();
  WithInstance(busy, listener.port());
  m_doc.reset();
  Calls();
  for (const char* word : {"on", "off"}) {
    SCOPED_TRACE(word);
    QzctlRun run = Qzctl({"autostart", word, "8080", std::to_string(listener.port())});
    EXPECT_EQ(run.code, cli::kExitFailed);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "qzctl: autostart is not available for " + busy + " (status Running; nothing was changed)\n");
    EXPECT_EQ(Calls(), Texts{"systemctl --user show --property=Version"});
  }
  EXPECT_FALSE(fs::exists(Units()));
}

TEST_F(QzctlAutostart, BadWordsChangeNothing) {
  // Folders no unit can start: systemd refuses a program path with a quote,
  // and a backslash at the end of a setting joins the next line to it.
  const std::string quotedSite = (temp() / "sites" / "say \"hi\"").string();
  WithInstance(quotedSite, 8081);
  const std::string backslashSite = (temp() / "sites" / "ends\\").string();
  WithInstance(backslashSite, 8082);
  m_doc.reset();
  const struct {
    Texts args;
    int code;
    std::string err;
  } cases[] = {
      {{"autostart", "on", "zelkomail", "9999"},
       cli::kExitFailed,
       "qzctl: no row \"9999\"; see qzctl list (nothing was changed)\n"},
      {{"autostart", "on"}, cli::kExitUsage, "usage: qzctl autostart [on|off ROW...]\n"},
  };
  for (const auto& c : cases) {
    QzctlRun run = Qzctl(c.args);
    EXPECT_EQ(run.code, c.code) << c.args.back();
    EXPECT_EQ(run.err, c.err) << c.args.back();
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(Qzctl({"autostart", "--json"}).code, cli::kExitUsage);
  for (const auto& [port, folder] : {std::pair{"8081", quotedSite}, std::pair{"8082", backslashSite}}) {
    QzctlRun run = Qzctl({"autostart", "on", port});
    EXPECT_EQ(run.code, cli::kExitFailed) << port;
    EXPECT_EQ(run.out, folder + " cannot start with the computer: a unit file cannot hold " + folder +
                           " (a control character, a quote or backslash, or blanks at its ends)\n");
  }
  EXPECT_FALSE(fs::exists(Units() / "zelko@8081.service.d"));
  EXPECT_FALSE(fs::exists(Units() / "zelko@8082.service.d"));
  EXPECT_FALSE(fs::exists(temp() / "config" / "systemd"));
}

}  // namespace
}  // namespace zelko
