// The units' names and text; see autostart_units.h.
//
// What systemd does with a value decides its form: a command line is split
// into words (quotes group, backslash escapes inside them), "%" starts a
// specifier everywhere and "$" a variable in command lines; a path setting
// takes its whole value, blanks at its ends dropped. Every line ends at a
// line feed, so no value may hold one.
#include "manager/core/autostart_units.h"

#include "manager/core/launch_line.h"
#include "platform/process.h"

namespace zelko {
namespace {

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool HasControl(std::string_view text) {
  for (char c : text)
    if (IsControl(c)) return true;
  return false;
}

// A quote or a backslash: systemd refuses a program path that holds one
// ("Executable name contains special characters"), and one at the end of a
// path setting joins the next line to it. Folders are refused with them.
bool HasQuoteOrBackslash(std::string_view text) { return text.find_first_of("\"\\") != std::string_view::npos; }

// An absolute path with no control character, fit for a quoted word.
bool IsFullPath(std::string_view path) { return !path.empty() && path.front() == '/' && !HasControl(path); }

// Characters a command word may hold without quotes ("%" and "$" are
// doubled either way).
bool IsPlain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("/._-+,:@=%$").find(c) != std::string_view::npos;
}

// Text in a value: "%" doubled, and "$" too where variables are expanded.
std::string Escaped(std::string_view text, bool variables) {
  std::string out;
  for (char c : text) {
    if (c == '%' || (variables && c == '$')) out += c;
    out += c;
  }
  return out;
}

// One word for a line that systemd splits into words.
std::optional<std::string> Word(std::string_view word, bool variables) {
  if (HasControl(word)) return std::nullopt;
  bool plain = !word.empty();
  for (char c : word) plain = plain && IsPlain(c);
  if (plain) return Escaped(word, variables);
  std::string quoted = "\"";
  for (char c : Escaped(word, variables)) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

// A text value that is not split (Description=): "%" doubled.
std::optional<std::string> SettingText(std::string_view text) {
  if (HasControl(text)) return std::nullopt;
  return Escaped(text, false);
}

bool Refuse(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
  return false;
}

// Collects lines, each value checked; the first refusal stays.
class UnitText {
 public:
  void Line(std::string_view line) {
    m_text += line;
    m_text += '\n';
  }
  void Setting(std::string_view name, const std::optional<std::string>& value, std::string_view what) {
    if (!value) {
      if (m_refused.empty()) m_refused = std::string(what);
      return;
    }
    m_text += name;
    m_text += '=';
    m_text += *value;
    m_text += '\n';
  }
  // A command line of checked words.
  void Command(std::string_view name, const std::vector<std::string>& words, std::string_view what) {
    std::string line;
    for (const std::string& word : words) {
      std::optional<std::string> form = CommandWord(word, line.empty());
      if (!form) return Setting(name, std::nullopt, what);
      line += (line.empty() ? "" : " ") + *form;
    }
    Setting(name, line, what);
  }
  std::optional<std::string> Take(std::string* error) {
    if (!m_refused.empty()) {
      Refuse(error, "a unit file cannot hold " + m_refused +
                        " (a control character, a quote or backslash, or blanks at its ends)");
      return std::nullopt;
    }
    return std::move(m_text);
  }

 private:
  std::string m_text;
  std::string m_refused;
};

// What every unit has in its [Unit] section after its own lines, and in
// [Service] before them.
void StartLimits(UnitText& unit) {
  unit.Line("StartLimitIntervalSec=" + std::to_string(kStartLimitIntervalSeconds));
  unit.Line("StartLimitBurst=" + std::to_string(kStartLimitBurst));
}

void RestartRule(UnitText& unit) {
  unit.Line("Restart=on-failure");
  unit.Line("RestartSec=" + std::to_string(kRestartDelaySeconds));
}

void InstallSection(UnitText& unit) {
  unit.Line("");
  unit.Line("[Install]");
  unit.Line("WantedBy=" + std::string(kWantedByTarget));
}

std::optional<std::string> ServerUnit(const AuxServer& server, const UnitPlaces& places, std::string* error) {
  const std::string name(server.programName);
  const std::string program = places.sourceFolder + "/" + name;
  UnitText unit;
  unit.Line("# Starts " + name + " with the computer, as QzManager starts it. Made by");
  unit.Line("# \"qzctl autostart on " + name + "\" or the manager's \"Start with the computer\";");
  unit.Line("# \"qzctl autostart off " + name + "\" removes it.");
  unit.Line("[Unit]");
  unit.Line("Description=Zelko " + std::string(server.description) + " (" + name + ")");
  unit.Line("Documentation=man:qzctl(1)");
  unit.Line("# Without the program (the package removed), the start is skipped and");
  unit.Line("# `systemctl --user status " + name + "` names the missing file.");
  unit.Setting("ConditionFileIsExecutable", SettingPath(program), program);
  StartLimits(unit);
  unit.Line("");
  unit.Line("[Service]");
  unit.Line("Type=exec");
  unit.Setting("WorkingDirectory", SettingPath(places.workingFolder), places.workingFolder);
  if (server.index == kMailServer.index) {
    // The instance list the mail server delivers for, wherever the manager keeps it.
    std::optional<std::string> root;
    if (IsFullPath(places.registryRoot)) root = Word("ZELKO_REGISTRY_ROOT=" + places.registryRoot, false);
    unit.Setting("Environment", root, places.registryRoot);
    if (places.mailPort) unit.Line("Environment=ZELKOMAIL_PORT=" + std::to_string(*places.mailPort));
  } else if (places.chatPort) {
    unit.Line("Environment=ZELKOCHAT_PORT=" + std::to_string(*places.chatPort));
  }
  unit.Command("ExecStart", {program}, program);
  unit.Line("# The pid file by which the manager finds and stops the server.");
  const std::string pidFile = places.sourceFolder + "/" + name + ".pid";
  unit.Command("ExecStartPost", {"/bin/sh", "-c", "printf %s \"$MAINPID\" > \"$1\"", "sh", pidFile}, pidFile);
  const std::string errorFile = places.sourceFolder + "/" + name + ".stderr";
  std::optional<std::string> errorPath = SettingPath(errorFile);
  unit.Setting("StandardError", errorPath ? std::optional("truncate:" + *errorPath) : std::nullopt, errorFile);
  RestartRule(unit);
  InstallSection(unit);
  return unit.Take(error);
}

std::string InstanceTemplate() {
  UnitText unit;
  unit.Line("# Starts a web server instance with the computer, as QzManager starts it;");
  unit.Line("# the instance name is its port, and zelko@PORT.service.d/zelko.conf holds");
  unit.Line("# its folder and command line. Made by \"qzctl autostart on PORT\" or the");
  unit.Line("# manager's \"Start with the computer\"; \"qzctl autostart off PORT\" removes an");
  unit.Line("# instance's unit, and this file with the last one.");
  unit.Line("[Unit]");
  unit.Line("Description=Zelko web server instance on port %i");
  unit.Line("Documentation=man:zelko(1) man:qzctl(1)");
  StartLimits(unit);
  unit.Line("");
  unit.Line("[Service]");
  unit.Line("Type=exec");
  RestartRule(unit);
  InstallSection(unit);
  return *unit.Take(nullptr);
}

std::optional<std::string> InstanceDropIn(const AutostartRow& row, const UnitPlaces& places, std::string* error) {
  const std::vector<std::string> words =
      SplitWindowsCommandLine(BuildLaunchLine(places.sourceFolder, row.port, row.folder, places.workingFolder));
  UnitText unit;
  unit.Line("# The instance on port " + std::to_string(row.port) + " (see zelko@.service).");
  unit.Line("[Unit]");
  unit.Setting("Description",
               SettingText("Zelko web server instance " + row.folder + " on port " + std::to_string(row.port)),
               row.folder);
  unit.Line("# Without the launcher (the package removed) or the folder, the start is");
  unit.Line("# skipped and `systemctl --user status zelko@" + std::to_string(row.port) + "` names what is missing.");
  const std::string launcher = places.sourceFolder + "/" + std::string(kLauncherName);
  unit.Setting("ConditionFileIsExecutable", SettingPath(launcher), launcher);
  unit.Setting("ConditionPathIsDirectory", SettingPath(row.folder), row.folder);
  unit.Line("");
  unit.Line("[Service]");
  unit.Setting("WorkingDirectory", SettingPath(places.workingFolder), places.workingFolder);
  unit.Command("ExecStart", words, row.folder);
  return unit.Take(error);
}

}  // namespace

std::string AutostartRow::Name() const {
  return server != nullptr ? std::string(server->programName) : std::to_string(port);
}

std::string UnitName(const AutostartRow& row) {
  if (row.server != nullptr) return std::string(row.server->programName) + ".service";
  return "zelko@" + std::to_string(row.port) + ".service";
}

std::optional<std::string> CommandWord(std::string_view word, bool program) {
  if (program && (word.empty() || word.front() != '/' || HasQuoteOrBackslash(word))) return std::nullopt;
  return Word(word, !program);
}

std::optional<std::string> SettingPath(std::string_view path) {
  if (!IsFullPath(path) || HasQuoteOrBackslash(path)) return std::nullopt;
  if (path.back() == ' ' || path.back() == '\t') return std::nullopt;
  return Escaped(path, false);
}

std::optional<std::vector<UnitFile>> UnitFilesFor(const AutostartRow& row, const UnitPlaces& places,
                                                  std::string* error) {
  if (!SettingPath(places.sourceFolder) || !SettingPath(places.workingFolder)) {
    Refuse(error, "the manager's folder is not a full path a unit file can hold: " + places.sourceFolder);
    return std::nullopt;
  }
  if (row.server != nullptr) {
    std::optional<std::string> text = ServerUnit(*row.server, places, error);
    if (!text) return std::nullopt;
    return std::vector<UnitFile>{{UnitName(row), *text}};
  }
  std::optional<std::string> dropIn = InstanceDropIn(row, places, error);
  if (!dropIn) return std::nullopt;
  return std::vector<UnitFile>{{std::string(kInstanceTemplate), InstanceTemplate()},
                               {UnitName(row) + ".d/" + std::string(kInstanceDropIn), *dropIn}};
}

}  // namespace zelko
