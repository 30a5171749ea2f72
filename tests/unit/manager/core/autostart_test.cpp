// Starting the rows with the computer: the exact unit files of each kind of
// row, paths that must reach systemd byte for byte, systemd-analyze's view of
// the units (where it can run here), and the operations over a systemd
// stand-in (fake_systemd.h): turning units on and off, lingering, and the
// document's start, stop, port change and removal of a row that has a unit.
#include "manager/core/autostart.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "platform/process.h"
#include "tests/support/child_process.h"
#include "tests/unit/manager/fake_systemd.h"
#include "tests/unit/manager/manager_test_support.h"

namespace zelko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Texts;

// The fields are given in order: two folders, the profile store, then the mail and chat ports,
// which are left unset here. Every path is absolute and plain, so the expected texts below hold
// them unchanged.
const UnitPlaces kHome{"/home/alice/.local/share/zelko", "/home/alice/.local/share/zelko",
                       "/home/alice/.config/zelko/registry", std::nullopt, std::nullopt};

// This is the exact text for the mail server with the withPort places, hence the
// ZELKOMAIL_PORT=2525 line. In a unit file "%%" and "$$" stand for "%" and "$", so the shell
// receives printf %s and $MAINPID. The pid file path reaches the shell as $1, after "sh" fills $0.
constexpr const char* kMailUnit = R"(# Starts zelkomail with the computer, as QzManager starts it. Made by
# "qzctl autostart on zelkomail" or the manager's "Start with the computer";
# "qzctl autostart off zelkomail" removes it.
[Unit]
Description=Zelko SMTP Server (zelkomail)
Documentation=man:qzctl(1)
# Without the program (the package removed), the start is skipped and
# `systemctl --user status zelkomail` names the missing file.
ConditionFileIsExecutable=/home/alice/.local/share/zelko/zelkomail
StartLimitIntervalSec=300
StartLimitBurst=5

[Service]
Type=exec
WorkingDirectory=/home/alice/.local/share/zelko
Environment=ZELKO_REGISTRY_ROOT=/home/alice/.config/zelko/registry
Environment=ZELKOMAIL_PORT=2525
ExecStart=/home/alice/.local/share/zelko/zelkomail
# The pid file by which the manager finds and stops the server.
ExecStartPost=/bin/sh -c "printf %%s \"$$MAINPID\" > \"$$1\"" sh /home/alice/.local/share/zelko/zelkomail.pid
StandardError=truncate:/home/alice/.local/share/zelko/zelkomail.stderr
Restart=on-failure
RestartSec=5

[Install]
WantedBy=default.target
)";

// Unlike the mail unit, the chat unit has no profile store line, and no port line while chatPort
// is unset.
constexpr const char* kChatUnit = R"(# Starts zelkochat with the computer, as QzManager starts it. Made by
# "qzctl autostart on zelkochat" or the manager's "Start with the computer";
# "qzctl autostart off zelkochat" removes it.
[Unit]
Description=Zelko Chatting Server (zelkochat)
Documentation=man:qzctl(1)
# Without the program (the package removed), the start is skipped and
# `systemctl --user status zelkochat` names the missing file.
ConditionFileIsExecutable=/home/alice/.local/share/zelko/zelkochat
StartLimitIntervalSec=300
StartLimitBurst=5

[Service]
Type=exec
WorkingDirectory=/home/alice/.local/share/zelko
ExecStart=/home/alice/.local/share/zelko/zelkochat
# The pid file by which the manager finds and stops the server.
ExecStartPost=/bin/sh -c "printf %%s \"$$MAINPID\" > \"$$1\"" sh /home/alice/.local/share/zelko/zelkochat.pid
StandardError=truncate:/home/alice/.local/share/zelko/zelkochat.stderr
Restart=on-failure
RestartSec=5

[Install]
WantedBy=default.target
)";

// The template names no path, so one text serves every instance; %i is the instance name, that is,
// the port.
constexpr const char* kInstanceTemplateText =
    R"(# Starts a web server instance with the computer, as QzManager starts it;
# the instance name is its port, and zelko@PORT.service.d/zelko.conf holds
# its folder and command line. Made by "qzctl autostart on PORT" or the
# manager's "Start with the computer"; "qzctl autostart off PORT" removes an
# instance's unit, and this file with the last one.
[Unit]
Description=Zelko web server instance on port %i
Documentation=man:zelko(1) man:qzctl(1)
StartLimitIntervalSec=300
StartLimitBurst=5

[Service]
Type=exec
Restart=on-failure
RestartSec=5

[Install]
WantedBy=default.target
)";

// The drop-in for port 8080 carries the folder and command line. Its paths have no blanks or
// special characters, so they are written plainly.
constexpr const char* kInstanceDropInText = R"(# The instance on port 8080 (see zelko@.service).
[Unit]
Description=Zelko web server instance /home/alice/sites/zelko8080 on port 8080
# Without the launcher (the package removed) or the folder, the start is
# skipped and `systemctl --user status zelko@8080` names what is missing.
ConditionFileIsExecutable=/home/alice/.local/share/zelko/zelko
ConditionPathIsDirectory=/home/alice/sites/zelko8080

[Service]
WorkingDirectory=/home/alice/.local/share/zelko
ExecStart=/home/alice/.local/share/zelko/zelko -p 8080 -d /home/alice/sites/zelko8080 -m /home/alice/.local/share/zelko
)";

// A refusal records a failure with the reason and yields no files. The caller's comparison then
// still runs against an empty list.
std::vector<UnitFile> FilesOf(const AutostartRow& row, const UnitPlaces& places) {
  std::string error;
  std::optional<std::vector<UnitFile>> files = UnitFilesFor(row, places, &error);
  EXPECT_TRUE(files) << error;
  return files.value_or(std::vector<UnitFile>{});
}

// The line of a unit text that starts with `name`.
std::string LineOf(const std::string& text, const std::string& name) {
  size_t at = text.find("\n" + name + "=");
  return at == std::string::npos ? "" : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// The cases compare whole file lists, order included: an instance yields the template first, then
// its drop-in.
TEST(AutostartUnits, EachKindOfRowHasItsUnit) {
  UnitPlaces withPort = kHome;
  withPort.mailPort = 2525;
  withPort.chatPort = 3000;
  std::string chatOnItsPort = kChatUnit;
  const std::string folderLine = "WorkingDirectory=/home/alice/.local/share/zelko\n";
  // The expected chat text on its own ports is kChatUnit with "Environment=ZELKOCHAT_PORT=3000"
  // inserted right after the WorkingDirectory line. The mail case shares these places but shows
  // only its own port, 2525.
  chatOnItsPort.insert(chatOnItsPort.find(folderLine) + folderLine.size(), "Environment=ZELKOCHAT_PORT=3000\n");
  const struct {
    const char* what;
    AutostartRow row;
    UnitPlaces places;
    std::vector<UnitFile> files;
  } cases[] = {
      {"mail server", AutostartRow::Server(kMailServer), withPort, {{"zelkomail.service", kMailUnit}}},
      {"chat server", AutostartRow::Server(kChatServer), kHome, {{"zelkochat.service", kChatUnit}}},
      {"chat server on ports of its own",
       AutostartRow::Server(kChatServer),
       withPort,
       {{"zelkochat.service", chatOnItsPort}}},
      {"instance",
       AutostartRow::Instance("/home/alice/sites/zelko8080", 8080),
       kHome,
       {{"zelko@.service", kInstanceTemplateText}, {"zelko@8080.service.d/zelko.conf", kInstanceDropInText}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FilesOf(c.row, c.places), c.files);
  }
  // An instance's unit is the template instantiated with its port, and its Name is the port; a
  // server's Name is its program.
  EXPECT_EQ(UnitName(AutostartRow::Instance("/srv/x", 80)), "zelko@80.service");
  EXPECT_EQ(AutostartRow::Instance("/srv/x", 80).Name(), "80");
  EXPECT_EQ(AutostartRow::Server(kChatServer).Name(), "zelkochat");
}

// A folder with blanks, "%", "$", quotes and backslashes reaches the program
// as it is: specifiers and variables are escaped, words with blanks quoted;
// the program's own path is not subject to variables.
TEST(AutostartUnits, PathsReachSystemdAsTheyAre) {
  // A nullopt form means the word is refused. Arguments get "%" and "$" doubled and are quoted
  // when they hold blanks, quotes, ";" or are empty; quote and backslash are escaped with a
  // backslash inside the quotes. A program path keeps "$", must be absolute, and may hold no quote
  // or backslash. Line breaks and tabs are refused.
  const struct {
    std::string word;
    bool program;
    std::optional<std::string> form;
  } words[] = {
      {"/usr/lib/zelko/zelko", true, "/usr/lib/zelko/zelko"},
      {"-p", false, "-p"},
      {"", false, "\"\""},
      {"a b", false, "\"a b\""},
      {"50%", false, "50%%"},
      {"$HOME", false, "$$HOME"},
      {"/srv/$HOME/x", true, "/srv/$HOME/x"},
      {"/srv/my zelko", true, "\"/srv/my zelko\""},
      {"say \"hi\\\"", false, "\"say \\\"hi\\\\\\\"\""},
      {";", false, "\";\""},
      {"it's", false, "\"it's\""},
      {"zelko", true, std::nullopt},
      {"/srv/\"q\"/zelkomail", true, std::nullopt},
      {"/srv/back\\slash/zelkomail", true, std::nullopt},
      {"a\nb", false, std::nullopt},
      {"tab\there", false, std::nullopt},
  };
  for (const auto& w : words) EXPECT_EQ(CommandWord(w.word, w.program), w.form) << w.word;

  // Setting values keep blanks unquoted and "$" as it is, doubling only "%". A path is refused
  // when it is relative or empty, ends in a blank, or holds a line break, quote or backslash.
  const struct {
    std::string path;
    std::optional<std::string> form;
  } paths[] = {
      {"/srv/my zelko/50%", "/srv/my zelko/50%%"}, {"/srv/$HOME", "/srv/$HOME"},
      {"relative/folder", std::nullopt},           {"", std::nullopt},
      {"/srv/ends in a blank ", std::nullopt},     {"/srv/line\nbreak", std::nullopt},
      {"/srv/say \"hi\"", std::nullopt},           {"/srv/ends in a backslash\\", std::nullopt},
      {"/srv/back\\slash", std::nullopt},
  };
  for (const auto& p : paths) EXPECT_EQ(SettingPath(p.path), p.form) << p.path;

  // This path holds a blank, a "%" and a "$" together and serves as both folders of the mail unit;
  // the profile store holds quotes.
  const std::string odd = "/srv/my zelko/50% $HOME";
  const std::string mail =
      FilesOf(AutostartRow::Server(kMailServer), {odd, odd, "/srv/registry \"x\"", std::nullopt, std::nullopt})
          .at(0)
          .text;
  EXPECT_EQ(LineOf(mail, "WorkingDirectory"), "WorkingDirectory=/srv/my zelko/50%% $HOME");
  // An Environment value with blanks and quotes is written as one quoted assignment with escaped
  // inner quotes, so the store path is kept whole.
  EXPECT_EQ(LineOf(mail, "Environment"), "Environment=\"ZELKO_REGISTRY_ROOT=/srv/registry \\\"x\\\"\"");
  EXPECT_EQ(LineOf(mail, "ExecStart"), "ExecStart=\"/srv/my zelko/50%% $HOME/zelkomail\"");
  // The pid file path is an argument of sh, not the program path, so here "$HOME" becomes
  // "$$HOME", and the path is quoted for its blanks.
  EXPECT_EQ(LineOf(mail, "ExecStartPost"),
            "ExecStartPost=/bin/sh -c \"printf %%s \\\"$$MAINPID\\\" > \\\"$$1\\\"\" sh \"/srv/my zelko/50%% "
            "$$HOME/zelkomail.pid\"");
  // StandardError takes a setting path, so only "%" is doubled and the blanks stay unquoted.
  EXPECT_EQ(LineOf(mail, "StandardError"), "StandardError=truncate:/srv/my zelko/50%% $HOME/zelkomail.stderr");
  // An instance folder with blanks reaches the launcher as several words,
  // as it does when the manager starts it.
  const std::string instance = FilesOf(AutostartRow::Instance("/srv/my site", 80), kHome).at(1).text;
  // The folder is left unquoted here, so the launcher receives "/srv/my" and "site" as separate
  // words after -d.
  EXPECT_EQ(LineOf(instance, "ExecStart"),
            "ExecStart=/home/alice/.local/share/zelko/zelko -p 80 -d /srv/my site -m /home/alice/.local/share/zelko");
  // The condition setting takes the folder as one path.
  EXPECT_EQ(LineOf(instance, "ConditionPathIsDirectory"), "ConditionPathIsDirectory=/srv/my site");
}

// Each refusal names the path it could not write. The manager's folder gets its own message, and
// so does the relative "FIRST". A line feed in an instance folder would otherwise begin a new line
// of the drop-in.
TEST(AutostartUnits, APathNoUnitFileCanHoldIsRefused) {
  UnitPlaces relative = kHome;
  relative.sourceFolder = "FIRST";
  UnitPlaces noRegistry = kHome;
  noRegistry.registryRoot = ".config/zelko/registry";
  UnitPlaces quoted = kHome;
  quoted.sourceFolder = quoted.workingFolder = "/srv/\"zelko\"";
  UnitPlaces backslash = kHome;
  backslash.sourceFolder = backslash.workingFolder = "/srv/zel\\ko";
  const struct {
    const char* what;
    AutostartRow row;
    UnitPlaces places;
    std::string error;
  } cases[] = {
      {"line feed in the folder", AutostartRow::Instance("/srv/a\nExecStartPre=/bin/evil", 80), kHome,
       "a unit file cannot hold /srv/a\nExecStartPre=/bin/evil (a control character, a quote or backslash, or blanks "
       "at its ends)"},
      {"source folder never recorded", AutostartRow::Server(kChatServer), relative,
       "the manager's folder is not a full path a unit file can hold: FIRST"},
      {"quote in an instance folder", AutostartRow::Instance("/srv/say \"hi\"", 80), kHome,
       "a unit file cannot hold /srv/say \"hi\" (a control character, a quote or backslash, or blanks at its ends)"},
      {"backslash at the end of an instance folder", AutostartRow::Instance("/srv/site\\", 80), kHome,
       "a unit file cannot hold /srv/site\\ (a control character, a quote or backslash, or blanks at its ends)"},
      {"quote in the manager's folder", AutostartRow::Server(kMailServer), quoted,
       "the manager's folder is not a full path a unit file can hold: /srv/\"zelko\""},
      {"backslash in the manager's folder", AutostartRow::Server(kChatServer), backslash,
       "the manager's folder is not a full path a unit file can hold: /srv/zel\\ko"},
      {"relative profile store", AutostartRow::Server(kMailServer), noRegistry,
       "a unit file cannot hold .config/zelko/registry (a control character, a quote or backslash, or blanks at its "
       "ends)"},
  };
  // A refusal is an empty result with the reason written to the error text.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(UnitFilesFor(c.row, c.places, &error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
}

// systemd's own reading of the units, with every program and folder they
// name present (it checks that the programs exist).
TEST(AutostartUnits, SystemdAnalyzeAcceptsThem) {
  // Without the tool there is nothing to check, so the test is skipped rather than failed.
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  test::TempDir temp;
  const fs::path config = temp.path() / "config", units = config / "systemd" / "user", runtime = temp.path() / "run";
  const std::string odd = (temp.path() / "my zelko" / "50% $HOME").string();
  const std::string source = (temp.path() / "source").string(), site = (temp.path() / "sites" / "zelko8080").string();
  fs::create_directories(runtime);
  // The runtime folder is given owner-only permissions, as the user manager's runtime folder is
  // expected to have.
  fs::permissions(runtime, fs::perms::owner_all);
  fs::create_directories(site);
  // Blanks, quotes of the shell, "%" and "$": quoted or escaped, not refused.
  const std::string quotedSite = (temp.path() / "sites" / "it's 100% $HOME; a & b").string();
  fs::create_directories(quotedSite);
  for (const std::string& folder : {source, odd}) {
    fs::create_directories(folder);
    // verify checks that each program a unit starts exists, so /bin/true is copied under every
    // server name into both the plain folder and the odd one.
    for (const char* program : {"zelko", "zelkomail", "zelkochat"}) fs::copy_file("/bin/true", folder + "/" + program);
  }
  test::ChildOptions options;
  // XDG_CONFIG_HOME places `units` on the user unit search path. Running in that folder lets
  // verify be given bare unit names.
  options.workDir = units;
  options.environment = {"XDG_CONFIG_HOME=" + config.string(), "XDG_RUNTIME_DIR=" + runtime.string()};
  const std::vector<std::string> verify = {"/usr/bin/systemd-analyze", "--user", "--man=no", "verify"};

  // Where systemd-analyze cannot set up its manager, nothing is learnt.
  test::WriteFile(units / "probe.service", "[Service]\nExecStart=/bin/true\n");
  std::vector<std::string> probe = verify;
  probe.push_back("probe.service");
  test::ProgramResult baseline = test::RunProgram(probe, options);
  fs::remove(units / "probe.service");
  if (baseline.exitCode != 0) GTEST_SKIP() << "systemd-analyze --user verify cannot run here: " << baseline.err;

  // One set of places is ordinary with a mail port; the other uses the odd folder and a quoted
  // profile store.
  const UnitPlaces places{source, source, "/home/alice/.config/zelko/registry", 2525, std::nullopt};
  const UnitPlaces oddPlaces{odd, odd, "/srv/registry \"x\"", std::nullopt, std::nullopt};
  const struct {
    AutostartRow row;
    UnitPlaces places;
  } cases[] = {{AutostartRow::Server(kMailServer), places},
               {AutostartRow::Server(kChatServer), places},
               {AutostartRow::Instance(site, 8080), places},
               {AutostartRow::Server(kMailServer), oddPlaces},
               {AutostartRow::Instance(quotedSite, 8081), places}};
  // Files pile up across the cases, and the two instance cases each rewrite the shared template.
  // An instance is verified by its instantiated name, which systemd resolves through the template
  // and the drop-in.
  for (const auto& c : cases) {
    for (const UnitFile& file : FilesOf(c.row, c.places)) test::WriteFile(units / file.path, file.text);
    std::vector<std::string> args = verify;
    args.push_back(UnitName(c.row));
    test::ProgramResult result = test::RunProgram(args, options);
    EXPECT_EQ(result.exitCode, 0) << UnitName(c.row) << " in " << c.places.sourceFolder << ":\n" << result.err;
    // An empty standard error also rules out warnings that would still exit 0.
    EXPECT_EQ(result.err, "") << UnitName(c.row);
  }
}

// The operations over the stand-in, in a unit folder of the test's own.
class AutostartOperations : public test::TempDirTest {
 protected:
  // Both are built in SetUp because Units() depends on temp(), which exists only after the base
  // setup. The Autostart is given m_fake as its tools and the same unit folder.
  void SetUp() override {
    TempDirTest::SetUp();
    m_fake.emplace(Units());
    m_units.emplace(*m_fake, Units());
  }
  fs::path Units() const { return temp() / "units"; }

  std::optional<test::FakeSystemd> m_fake;
  std::optional<Autostart> m_units;
};

// Each row must be off before it is turned on. TurnOn then writes every file exactly as
// UnitFilesFor makes it, and calls daemon-reload and enable in that order.
TEST_F(AutostartOperations, TurningOnWritesTheUnitThenReloadsAndEnablesIt) {
  const AutostartRow rows[] = {AutostartRow::Server(kMailServer), AutostartRow::Server(kChatServer),
                               AutostartRow::Instance("/home/alice/sites/zelko8080", 8080)};
  for (const AutostartRow& row : rows) {
    SCOPED_TRACE(UnitName(row));
    // The calls are cleared for each row so that only this row's calls are compared; the files of
    // earlier rows stay in the folder.
    m_fake->calls.clear();
    EXPECT_FALSE(m_units->IsOn(row));
    std::string error;
    ASSERT_TRUE(m_units->TurnOn(row, kHome, &error)) << error;
    for (const UnitFile& file : FilesOf(row, kHome)) EXPECT_EQ(test::ReadFile(Units() / file.path), file.text);
    EXPECT_EQ(m_fake->SystemctlCalls(), (Texts{"daemon-reload", "enable " + UnitName(row)}));
    EXPECT_TRUE(m_units->IsOn(row));
    EXPECT_TRUE(m_units->HasUnit(row));
  }
}

// Both instances use zelko@.service. Turning one off disables it, asks whether it runs, removes
// its drop-in folder and reloads, but keeps the template.
TEST_F(AutostartOperations, TurningOffRemovesTheFilesAndTheTemplateWithTheLastInstance) {
  const AutostartRow first = AutostartRow::Instance("/srv/zelko8080", 8080);
  const AutostartRow second = AutostartRow::Instance("/srv/zelko8081", 8081);
  std::string error;
  ASSERT_TRUE(m_units->TurnOn(first, kHome, &error) && m_units->TurnOn(second, kHome, &error)) << error;
  m_fake->calls.clear();
  ASSERT_TRUE(m_units->TurnOff(first, &error)) << error;
  EXPECT_EQ(m_fake->SystemctlCalls(),
            (Texts{"disable zelko@8080.service", "is-active zelko@8080.service", "daemon-reload"}));
  EXPECT_FALSE(m_units->IsOn(first));
  EXPECT_FALSE(fs::exists(Units() / "zelko@8080.service.d"));
  EXPECT_TRUE(fs::exists(Units() / "zelko@.service")) << "the other instance still needs it";
  ASSERT_TRUE(m_units->TurnOff(second, &error)) << error;
  // With the last instance off, the template goes too, and no link is left in
  // default.target.wants.
  EXPECT_FALSE(fs::exists(Units() / "zelko@.service"));
  EXPECT_TRUE(fs::is_empty(Units() / "default.target.wants"));

  m_fake->calls.clear();
  // A row with no unit is turned off with success and without a single call.
  EXPECT_TRUE(m_units->TurnOff(second, &error)) << "off again: nothing to do";
  EXPECT_TRUE(m_fake->calls.empty());
}

// While systemd runs the server, its unit stays so that the stop goes
// through systemd; the stop then removes it.
TEST_F(AutostartOperations, AUnitThatRunsKeepsItsFileUntilItsServerStops) {
  const AutostartRow mail = AutostartRow::Server(kMailServer);
  std::string error;
  ASSERT_TRUE(m_units->TurnOn(mail, kHome, &error)) << error;
  // Marking the unit active means TurnOff leaves its files, so IsOn is false while HasUnit stays
  // true. Tidy does nothing while it runs. StopUnit then stops it, clears its failed state,
  // reloads, and the files are gone.
  m_fake->active = {"zelkomail.service"};
  ASSERT_TRUE(m_units->TurnOff(mail, &error)) << error;
  EXPECT_FALSE(m_units->IsOn(mail));
  EXPECT_TRUE(m_units->HasUnit(mail));
  m_units->Tidy(mail);
  EXPECT_TRUE(m_units->HasUnit(mail)) << "still running";
  m_fake->calls.clear();
  m_units->StopUnit(mail);
  EXPECT_EQ(m_fake->SystemctlCalls(),
            (Texts{"stop zelkomail.service", "reset-failed zelkomail.service", "daemon-reload"}));
  EXPECT_FALSE(m_units->HasUnit(mail));

  // A server that ended otherwise (a restart of the computer) leaves the
  // files of a unit that is off; the next look removes them.
  ASSERT_TRUE(m_units->TurnOn(mail, kHome, &error)) << error;
  m_fake->active = {"zelkomail.service"};
  ASSERT_TRUE(m_units->TurnOff(mail, &error)) << error;
  // Here the unit ends without a StopUnit. Once it is no longer active, Tidy alone removes the
  // files.
  m_fake->active.clear();
  m_units->Tidy(mail);
  EXPECT_FALSE(m_units->HasUnit(mail));

  m_fake->calls.clear();
  m_units->StopUnit(mail);
  EXPECT_TRUE(m_fake->calls.empty()) << "a row without a unit never asks systemd";
}

// Every start is preceded by reset-failed, so earlier failures do not count against the start
// limit. A failed start reports the systemctl command with systemd's message. Stopping a unit that
// is on skips daemon-reload and keeps its files.
TEST_F(AutostartOperations, StartAndStopOfAUnitThatIsOn) {
  const AutostartRow chat = AutostartRow::Server(kChatServer);
  std::string error;
  ASSERT_TRUE(m_units->TurnOn(chat, kHome, &error)) << error;
  m_fake->calls.clear();
  EXPECT_TRUE(m_units->StartUnit(chat, &error)) << error;
  m_fake->onStart = [](const std::string&) { return false; };
  EXPECT_FALSE(m_units->StartUnit(chat, &error));
  EXPECT_EQ(error, "systemctl --user start zelkochat.service: Job for zelkochat.service failed.");
  m_units->StopUnit(chat);
  EXPECT_EQ(m_fake->SystemctlCalls(),
            (Texts{"reset-failed zelkochat.service", "start zelkochat.service", "reset-failed zelkochat.service",
                   "start zelkochat.service", "stop zelkochat.service", "reset-failed zelkochat.service"}));
  EXPECT_TRUE(m_units->HasUnit(chat)) << "still on";
}

// The notice names the user and systemctl's own error, and says that nothing was changed.
TEST_F(AutostartOperations, WithoutAUserInstanceItSaysSo) {
  m_fake->userInstance = false;
  EXPECT_EQ(m_units->MissingUserInstance(),
            "There is no systemd user instance for " + Autostart::UserName() +
                " here (systemctl --user: Failed to connect to bus: No medium found), so nothing can start with the "
                "computer. Nothing was changed.");
  m_fake->userInstance = true;
  EXPECT_EQ(m_units->MissingUserInstance(), std::nullopt);
  EXPECT_EQ(m_units->MissingUserInstance(), std::nullopt) << "asked until it once answered";
  // There are exactly two queries: the failed one and the first success. The third call answers
  // from memory.
  EXPECT_EQ(m_fake->calls, Texts(2, "systemctl --user show --property=Version"));
}

// Linger starts Off, and enabling fails until mayLinger allows it; each enable runs loginctl with
// --no-ask-password so it never prompts. The notice tells the user the command an administrator
// runs.
TEST_F(AutostartOperations, Lingering) {
  EXPECT_EQ(m_units->Linger("alice"), LingerState::Off);
  EXPECT_FALSE(m_units->EnableLinger("alice"));
  m_fake->mayLinger = true;
  EXPECT_TRUE(m_units->EnableLinger("alice"));
  EXPECT_EQ(m_units->Linger("alice"), LingerState::On);
  EXPECT_EQ(
      m_fake->calls,
      (Texts{"loginctl show-user alice --property=Linger --value", "loginctl --no-ask-password enable-linger alice",
             "loginctl --no-ask-password enable-linger alice", "loginctl show-user alice --property=Linger --value"}));
  EXPECT_EQ(LingerOffNotice("alice"),
            "Lingering is off for alice, so the rows that are on start when alice logs in, not when the computer "
            "starts. An administrator turns it on with:\n    sudo loginctl enable-linger alice");
}

// The document with a unit folder of the test's own and the stand-in.
class AutostartDoc : public test::ManagerTest {
 protected:
  // After the base setup, XDG_CONFIG_HOME points into temp(), so the document's user unit folder
  // is Units(). ZELKOMAIL_PORT is scoped with no value for the test.
  void SetUp() override {
    ManagerTest::SetUp();
    m_config.emplace("XDG_CONFIG_HOME", (temp() / "config").string());
    m_mailPort.emplace("ZELKOMAIL_PORT", std::nullopt);
    m_fake.emplace(Units());
  }
  void TearDown() override {
    // Servers started by StartMailAsTheUnitWould are killed before the base teardown, so none
    // outlives the test.
    for (pid_t pid : m_started) ::kill(pid, SIGKILL);
    ManagerTest::TearDown();
  }
  fs::path Units() const { return temp() / "config" / "systemd" / "user"; }
  // The tools are set on every call, including on a document made by Create(), so all systemctl
  // and loginctl calls go to m_fake.
  CQzManagerDoc& Doc() {
    CQzManagerDoc& doc = m_doc ? *m_doc : Create();
    doc.Units().SetTools(*m_fake);
    return doc;
  }
  // What the mail server's unit does: start the program with its standard
  // error into zelkomail.stderr, and write the pid file.
  pid_t StartMailAsTheUnitWould(const std::vector<std::string>& args) {
    // A failed spawn returns 0 and writes no pid file. Otherwise the pid is recorded for TearDown
    // and written to zelkomail.pid, where the unit's ExecStartPost would put it.
    SpawnResult started = SpawnDetached(args[0], args, (m_source / "zelkomail.stderr").string());
    if (!started.pid) return 0;
    m_started.push_back(*started.pid);
    test::WriteFile(m_source / "zelkomail.pid", std::to_string(*started.pid));
    return *started.pid;
  }
  // owner_all replaces the permissions, leaving the script runnable by its owner only.
  void MailProgram(const std::string& body) {
    test::WriteFile(m_source / "zelkomail", "#!/bin/sh\n" + body);
    fs::permissions(m_source / "zelkomail", fs::perms::owner_all);
  }

  std::optional<test::ScopedEnv> m_config, m_mailPort;
  std::optional<test::FakeSystemd> m_fake;
  std::vector<pid_t> m_started;
};

TEST_F(AutostartDoc, AMailServerThatStartsWithTheComputerRunsAndStopsThroughItsUnit) {
  const fs::path sleeper = SleepProgram(temp() / "bin", "zelkomail");
  // The script execs the sleeper, so the pid file's pid is the running server itself, alive for 30
  // seconds unless stopped.
  MailProgram("exec '" + sleeper.string() + "' 30\n");
  CQzManagerDoc& doc = Doc();
  doc.InitialUpdate(false);
  // Row 0 is the mail server, the first row listed.
  const CServerEntry& mail = *doc.List().At(0);
  ASSERT_TRUE(doc.SetAutostart(mail, true));
  EXPECT_TRUE(doc.IsAutostartOn(mail));
  EXPECT_TRUE(fs::exists(Units() / "zelkomail.service"));
  // A start succeeds only for the mail unit and only if the spawn did. A stop sends SIGTERM to
  // every started pid and clears m_alive.
  m_fake->onStart = [this, sleeper](const std::string& unit) {
    m_alive = {25};
    return unit == "zelkomail.service" && StartMailAsTheUnitWould({sleeper.string(), "30"}) != 0;
  };
  m_fake->onStop = [this](const std::string&) {
    for (pid_t pid : m_started) ::kill(pid, SIGTERM);
    m_alive = {};
  };
  m_fake->calls.clear();
  // The start goes through the unit. The document then finds the server through the pid file, so
  // its process is the first pid started.
  ASSERT_EQ(doc.Start(&mail), StartOutcome::ServerStarted);
  EXPECT_EQ(doc.Rows()[0].status, "Running");
  EXPECT_EQ(doc.AuxServers().ProcessOf(kMailServer), m_started.at(0));

  doc.Stop(&mail);
  EXPECT_EQ(doc.Rows()[0].status, "Stop");
  // Each start and stop through the unit is followed or preceded by reset-failed, and no
  // daemon-reload happens because the row stays on.
  EXPECT_EQ(m_fake->SystemctlCalls(), (Texts{"reset-failed zelkomail.service", "start zelkomail.service",
                                             "stop zelkomail.service", "reset-failed zelkomail.service"}));
  EXPECT_TRUE(test::WaitFor([this] { return !ProcessRuns(m_started.at(0)); }, 5s));
  EXPECT_TRUE(m_operator.Shown().empty()) << m_operator.Shown()[0];
  EXPECT_TRUE(doc.IsAutostartOn(mail)) << "a stop leaves the row on";
}

// A server that ends in its first seconds is reported as without a unit,
// and the unit is stopped so that systemd does not try again and again.
TEST_F(AutostartDoc, AServerThatCannotStartThroughItsUnitIsShownWhatItSaidAndStopped) {
  // The script writes one line to standard error and exits 1, the way a server that finds its port
  // taken would.
  MailProgram("echo 'port(25) initialization error!!! Already used server port.' >&2\nexit 1\n");
  CQzManagerDoc& doc = Doc();
  doc.InitialUpdate(false);
  ASSERT_TRUE(doc.SetAutostart(*doc.List().At(0), true));
  // It has ended by the time its start returns.
  m_fake->onStart = [this](const std::string&) {
    // The process has already ended when the start returns true, as a unit whose program fails at
    // once would.
    pid_t pid = StartMailAsTheUnitWould({(m_source / "zelkomail").string()});
    return pid != 0 && test::WaitFor([pid] { return !ProcessRuns(pid); }, 5s);
  };
  m_fake->calls.clear();
  // The server's own line from zelkomail.stderr is shown. The unit is stopped and its failed state
  // cleared, and the pid file of the dead process is removed.
  EXPECT_EQ(doc.Start(doc.List().At(0)), StartOutcome::ServerNotStarted);
  EXPECT_EQ(m_operator.Shown(), Texts{"port(25) initialization error!!! Already used server port."});
  EXPECT_EQ(m_fake->SystemctlCalls(), (Texts{"reset-failed zelkomail.service", "start zelkomail.service",
                                             "stop zelkomail.service", "reset-failed zelkomail.service"}));
  EXPECT_FALSE(fs::exists(m_source / "zelkomail.pid"));
}

TEST_F(AutostartDoc, AnInstanceGoesThroughItsUnitAndItsUnitFollowsItsPortAndItsRemoval) {
  const fs::path site = temp() / "sites" / "zelko8080";
  fs::create_directories(site / "data");
  WithInstance(site, 8080);
  CQzManagerDoc& doc = Doc();
  // The last row is the instance added by WithInstance; before its unit exists, a stop makes no
  // call.
  const CServerEntry& site8080 = *Last(doc);
  doc.Stop(&site8080);
  EXPECT_TRUE(m_fake->calls.empty()) << "a row without a unit never asks systemd";

  ASSERT_TRUE(doc.SetAutostart(site8080, true));
  // The drop-in written for the row matches what UnitFilesFor makes from the document's own
  // places.
  EXPECT_EQ(test::ReadFile(Units() / "zelko@8080.service.d/zelko.conf"),
            FilesOf(AutostartRow::Instance(site.string(), 8080), doc.Places()).at(1).text);
  // The unit's launcher reports its start as the manager's launch does.
  m_fake->onStart = [this](const std::string&) {
    test::WriteFile(m_source / "success.log", "");
    return true;
  };
  m_fake->calls.clear();
  // The instance starts through its unit and never through a launch of the document's own.
  EXPECT_EQ(doc.Start(&site8080), StartOutcome::Started);
  EXPECT_EQ(m_fake->SystemctlCalls(), (Texts{"reset-failed zelko@8080.service", "start zelko@8080.service"}));

  // Info: a new port is a new unit; the old one goes.
  m_operator.script().QueueAnswer(Answer::Yes);  // change
  m_operator.script().QueueAnswer(Answer::No);   // no start
  m_fake->calls.clear();
  doc.ChangeInfo(&site8080, {site.string(), 8081, "shop"});
  // A port change stops the old unit and turns it off (disable, is-active, daemon-reload), then
  // turns on the unit for 8081 (daemon-reload, enable). The row stays on.
  EXPECT_EQ(m_fake->SystemctlCalls(),
            (Texts{"stop zelko@8080.service", "reset-failed zelko@8080.service", "disable zelko@8080.service",
                   "is-active zelko@8080.service", "daemon-reload", "daemon-reload", "enable zelko@8081.service"}));
  EXPECT_FALSE(fs::exists(Units() / "zelko@8080.service.d"));
  EXPECT_EQ(test::ReadFile(Units() / "zelko@8081.service.d/zelko.conf"),
            FilesOf(AutostartRow::Instance(site.string(), 8081), doc.Places()).at(1).text);
  EXPECT_TRUE(doc.IsAutostartOn(site8080));

  // Remove port: the unit goes with the instance.
  m_operator.script().QueueAnswer(Answer::Yes);
  m_operator.script().QueueAnswer(Answer::Yes);
  ASSERT_EQ(doc.RemovePort(&site8080), RemoveOutcome::Removed);
  EXPECT_FALSE(fs::exists(Units() / "zelko@8081.service.d"));
  EXPECT_FALSE(fs::exists(Units() / "zelko@.service"));
  EXPECT_TRUE(fs::is_empty(Units() / "default.target.wants"));
}

TEST_F(AutostartDoc, TurningOnWithoutAUserInstanceIsToldAndChangesNothing) {
  test::WriteFile(m_source / "zelkochat", "");
  CQzManagerDoc& doc = Doc();
  doc.InitialUpdate(false);
  // With no user instance, SetAutostart shows one notice and fails before the unit folder is even
  // created.
  m_fake->userInstance = false;
  EXPECT_FALSE(doc.SetAutostart(*doc.List().At(0), true));
  EXPECT_EQ(m_operator.Shown().size(), 1u);
  EXPECT_EQ(m_operator.Shown()[0].rfind("There is no systemd user instance for ", 0), 0u);
  EXPECT_FALSE(fs::exists(Units()));
}

TEST_F(AutostartDoc, LingeringAfterRowsWereTurnedOn) {
  const std::string user = Autostart::UserName();
  // TurnOnLingering says nothing when lingering is already on. Otherwise it gives the on-notice
  // when loginctl may enable lingering, and the off-notice when it may not. The same document
  // answers all three cases.
  const struct {
    bool lingering, mayLinger;
    std::string notice;
  } cases[] = {{true, false, ""}, {false, true, LingerOnNotice(user)}, {false, false, LingerOffNotice(user)}};
  CQzManagerDoc& doc = Doc();
  for (const auto& c : cases) {
    m_fake->lingering = c.lingering;
    m_fake->mayLinger = c.mayLinger;
    EXPECT_EQ(doc.TurnOnLingering(), c.notice);
  }
}

}  // namespace
}  // namespace zelko
