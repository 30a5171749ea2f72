// The relay as the operator sets it: the settings and the password file
// written together, read back as zelkomail reads them, turned off; the
// password never in the state's text.
#include "mailserver/control/relay_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "mailserver/delivery/relay_host.h"
#include "mailserver/spool/spool_io.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace zelko::mail {
namespace {

// Each relay variable is held empty for the whole test, so the settings file alone decides, until
// a test sets one itself.
class RelayControlTest : public ::testing::Test {
 protected:
  RelayControlTest() {
    for (const char* name : {kRelayHostVariable, kRelayUserVariable, kRelayCaFileVariable})
      m_cleared.emplace_back(name, std::nullopt);
  }
  std::string Folder() const { return m_dir.path().string(); }
  // A missing settings file reads as an empty string.
  std::string Settings() const { return ReadWholeFile(Folder() + "/zelkomail.conf").value_or(""); }

  test::TempDir m_dir;
  // A deque keeps each ScopedEnv where it was built, because emplace_back there never moves
  // existing elements.
  std::deque<test::ScopedEnv> m_cleared;
};

TEST_F(RelayControlTest, SetShowAndTurnOff) {
  EXPECT_EQ(RelayStateText(ReadRelayState(Folder())), "Relay: none (mail goes to each domain's exchanger)\n");

  // A comment and an unrelated setting that must survive every change.
  std::ofstream(Folder() + "/zelkomail.conf") << "# mine\nZELKOMAIL_PACING=off\n";
  // An empty string means success; any other text is the refusal.
  ASSERT_EQ(SetRelay(Folder(), "smtp.provider.test", "alice@zelko.test", "s3cret"), "");
  // The user and host lines are added after the existing lines, which stay as written.
  EXPECT_EQ(Settings(),
            "# mine\nZELKOMAIL_PACING=off\nZELKOMAIL_RELAY_USER=alice@zelko.test\n"
            "ZELKOMAIL_RELAY_HOST=smtp.provider.test\n");
  RelayState state = ReadRelayState(Folder());
  EXPECT_EQ(state.relay.host, "smtp.provider.test");
  // A host without a port gets port 587.
  EXPECT_EQ(state.relay.port, 587);
  EXPECT_TRUE(state.passwordStored);
  const std::string text = RelayStateText(state);
  // The text shows where the password is kept, never the password.
  EXPECT_EQ(text,
            "Relay: smtp.provider.test:587 (STARTTLS required, certificate and name verified)\n"
            "User: alice@zelko.test (password stored in relay_password)\n"
            "Certificates: the system's trust store\n");
  EXPECT_EQ(ReadRelayPassword(Folder()).password, "s3cret");

  // Another port and user; an empty password keeps the stored one.
  ASSERT_EQ(SetRelay(Folder(), "smtp.provider.test:465", "bob", ""), "");
  state = ReadRelayState(Folder());
  EXPECT_TRUE(state.relay.ImplicitTls());
  EXPECT_EQ(state.relay.user, "bob");
  EXPECT_EQ(ReadRelayPassword(Folder()).password, "s3cret");

  // Without a user: no AUTH, and no password kept.
  ASSERT_EQ(SetRelay(Folder(), "198.51.100.9:2525", "", ""), "");
  EXPECT_FALSE(std::filesystem::exists(RelayPasswordPath(Folder())));
  EXPECT_EQ(Settings(), "# mine\nZELKOMAIL_PACING=off\nZELKOMAIL_RELAY_HOST=198.51.100.9:2525\n");

  ASSERT_EQ(SetRelay(Folder(), "smtp.provider.test", "alice", "s3cret"), "");
  // A certificate file set by hand in the settings is shown in place of the system's store.
  std::ofstream(Folder() + "/zelkomail.conf", std::ios::app) << "ZELKOMAIL_RELAY_CA_FILE=/etc/zelko/ca.pem\n";
  EXPECT_NE(RelayStateText(ReadRelayState(Folder())).find("Certificates: /etc/zelko/ca.pem\n"), std::string::npos);
  // Turning off removes only the relay lines, leaving the operator's own, and deletes the password
  // file.
  ASSERT_EQ(TurnRelayOff(Folder()), "");
  EXPECT_EQ(Settings(), "# mine\nZELKOMAIL_PACING=off\n");
  EXPECT_FALSE(std::filesystem::exists(RelayPasswordPath(Folder())));
  EXPECT_FALSE(ReadRelayState(Folder()).relay.InUse());
}

TEST_F(RelayControlTest, RefusalsWriteNothing) {
  struct Case {
    const char* host;
    const char* user;
    const char* password;
    const char* error;
  };
  // Port 0, a space in the host, a user with no password, and a user whose newline would inject a
  // second setting line.
  const Case cases[] = {
      {"", "alice", "s3cret", "not a relay host (host[:port]): \"\""},
      {"relay.test:0", "alice", "s3cret", "not a relay host (host[:port]): \"relay.test:0\""},
      {"relay test", "", "", "not a relay host (host[:port]): \"relay test\""},
      {"relay.test", "alice", "", "a password is needed with the user alice"},
      {"relay.test", "alice\nZELKOMAIL_PACING=off", "s3cret",
       "ZELKOMAIL_RELAY_USER is not a login name: \"alice\nZELKOMAIL_PACING=off\""},
  };
  for (const Case& c : cases) {
    // Each refusal leaves neither a settings file nor a password file.
    EXPECT_EQ(SetRelay(Folder(), c.host, c.user, c.password), c.error) << c.host;
    EXPECT_EQ(Settings(), "") << c.host;
    EXPECT_FALSE(std::filesystem::exists(RelayPasswordPath(Folder()))) << c.host;
  }
  // A password of two lines is refused before anything is written.
  EXPECT_EQ(SetRelay(Folder(), "relay.test", "alice", "two\nlines"), "the password must be one line of text");
  EXPECT_EQ(Settings(), "");
}

TEST_F(RelayControlTest, ThePasswordFileOthersMayReadIsShownAsNotUsable) {
  ASSERT_EQ(SetRelay(Folder(), "relay.test", "alice", "s3cret"), "");
  ::chmod(RelayPasswordPath(Folder()).c_str(), 0644);
  const RelayState state = ReadRelayState(Folder());
  // Such a file does not count as a stored password.
  EXPECT_FALSE(state.passwordStored);
  const std::string text = RelayStateText(state);
  EXPECT_NE(text.find("password not usable: " + RelayPasswordPath(Folder()) + " may be read by other users"),
            std::string::npos)
      << text;
  // Even the warning does not show the password.
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  // The environment wins, and says so.
  test::ScopedEnv host(kRelayHostVariable, "other.test:2525");
  EXPECT_NE(RelayStateText(ReadRelayState(Folder()))
                .find("Relay: other.test:2525 (STARTTLS required, certificate "
                      "and name verified) (environment)\n"),
            std::string::npos);
}

}  // namespace
}  // namespace zelko::mail
