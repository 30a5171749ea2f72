// qzctl's commands over CQzManagerDoc; see qzctl.h. Each run is one start of
// the manager: the document is created (recording the source folder), the
// list is loaded, and one command runs on the entry it names, refused when
// the entry does not allow it (EntryAllows, the table the window reads too).
#include "manager/cli/qzctl.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/chat_port.h"
#include "common/instance_layout.h"
#include "manager/cli/cli_operator.h"
#include "manager/cli/command_table.h"
#include "manager/cli/json_text.h"
#include "manager/cli/qzctl_autostart.h"
#include "manager/cli/qzctl_mail.h"
#include "manager/core/manager_texts.h"
#include "manager/core/manager_waits.h"
#include "manager/core/port_owner.h"
#include "manager/core/port_text.h"
#include "manager/core/qz_manager_doc.h"
#include "manager/core/start_log.h"
#include "platform/decimal.h"

namespace zelko::cli {
namespace {

struct Context {
  CQzManagerDoc& doc;
  CliOperator& op;
  std::FILE* out;
  std::FILE* err;
  const std::filesystem::path& callerFolder;
};

std::string UsageText();

int Usage(std::FILE* err) {
  std::fputs(UsageText().c_str(), err);
  return kExitUsage;
}

int Refuse(const Context& c, const std::string& why) {
  std::fprintf(c.err, "qzctl: %s\n", why.c_str());
  return kExitFailed;
}

const char* KindName(RowIcon icon) {
  switch (icon) {
    case RowIcon::MailServer:
      return "mail";
    case RowIcon::ChatServer:
      return "chat";
    case RowIcon::Instance:
      break;
  }
  return "instance";
}

// The port as the dialogs take it (port_text.h).
std::optional<int> TakePort(const Context& c, const std::string& text) {
  PortReading reading = ReadPort(text);
  if (!reading.port) c.doc.Op().Inform(std::string(reading.refusal));
  return reading.port;
}

// A path as the caller means it: a relative one is read from the folder
// qzctl was started in, never from the working folder it runs in. Instances
// are registered with absolute paths, so every program finds the same folder.
std::optional<std::string> CallerPath(const Context& c, const std::string& path) {
  if (path.empty()) return path;
  std::filesystem::path full(path);
  if (full.is_relative()) {
    if (c.callerFolder.empty()) return std::nullopt;
    full = c.callerFolder / full;
  }
  std::string text = full.lexically_normal().string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The entry a name means: its folder (or the server's program name), its
// port in decimal, or an instance's folder given relative to the caller.
std::optional<size_t> FindRow(const Context& c, const std::string& name) {
  const std::vector<CServerEntry>& entries = c.doc.List().entries();
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].folder() == name) return i;
  if (std::optional<long long> port = ParseDecimal(name, 1, 65535)) {
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].port() == *port) return i;
  }
  if (std::optional<std::string> path = CallerPath(c, name); path && *path != name) {
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].isInstance() && entries[i].folder() == *path) return i;
  }
  return std::nullopt;
}

// The ids an instance folder's pid files name.
bool IsInstanceProcess(const std::string& folder, pid_t pid) {
  for (const std::string& path : {ParentPidFileOf(folder), ChildPidFileOf(folder)}) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) continue;
    bool found = false;
    for (std::optional<std::string> line; !found && (line = ReadPidLine(file)) && !line->empty();)
      found = ParsePid(*line) == pid;
    std::fclose(file);
    if (found) return true;
  }
  return false;
}

// Names the program that holds the port, unless it is the instance listed on
// that port itself. True when a line was printed.
bool NamePortOwner(const Context& c, int port) {
  std::optional<PortOwner> owner = FindPortOwner(port);
  if (!owner) return false;
  for (const CServerEntry& entry : c.doc.List().entries())
    if (entry.isInstance() && entry.port() == port && IsInstanceProcess(entry.folder(), owner->pid)) return false;
  std::fprintf(c.out, "Port %d is held by %s (pid %d).\n", port, owner->name.c_str(), static_cast<int>(owner->pid));
  c.op.Count();
  return true;
}

int List(const Context& c, bool json) {
  c.doc.RefreshStatus();
  const std::vector<Row> rows = c.doc.Rows();
  if (!json) {
    for (const Row& row : rows)
      std::fprintf(c.out, "%s\t%s\t%s\t%s\n", row.folder.c_str(), row.port.c_str(), row.status.c_str(),
                   row.description.c_str());
    return kExitDone;
  }
  // For scripts: ports as numbers (the chat server's three as a list) and
  // the state as a word that stays, whatever the window shows.
  const std::vector<CServerEntry>& entries = c.doc.List().entries();
  std::string text = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    const CServerEntry& entry = entries[i];
    std::string ports = "\"port\": " + std::to_string(entry.port());
    if (entry.server() == &kChatServer) {
      ports = "\"ports\": [";
      for (int n = 0; n < kChatPortCount; ++n) ports += (n == 0 ? "" : ", ") + std::to_string(entry.port() + n);
      ports += "]";
    }
    text += i == 0 ? "\n" : ",\n";
    text += "  {\"folder\": " + JsonString(entry.folder()) + ", " + ports + ", \"state\": \"" +
            (entry.state() == RunState::Running ? "running" : "stopped") +
            "\", \"description\": " + JsonString(entry.description()) + ", \"kind\": \"" + KindName(entry.icon()) +
            "\"}";
  }
  text += entries.empty() ? "]\n" : "\n]\n";
  std::fputs(text.c_str(), c.out);
  return kExitDone;
}

// The named row when its entry allows the command (the table the window's
// menus read).
std::optional<size_t> RowFor(const Context& c, const std::string& name, Command command, const char* verb) {
  std::optional<size_t> row = FindRow(c, name);
  if (!row) {
    Refuse(c, "no row \"" + name + "\"; see qzctl list");
    return std::nullopt;
  }
  const CServerEntry& entry = *c.doc.List().At(*row);
  if (!EntryAllows(entry, command)) {
    Refuse(c, std::string(verb) + " is not available for " + entry.folder() + " (status " +
                  std::string(StateText(entry.state())) + ")");
    return std::nullopt;
  }
  return row;
}

int Start(const Context& c, const std::string& name) {
  std::optional<size_t> row = RowFor(c, name, Command::Start, "start");
  if (!row) {
    // Shown running: say what holds the port when it is not the instance.
    if (std::optional<size_t> shown = FindRow(c, name)) NamePortOwner(c, c.doc.List().At(*shown)->port());
    return kExitFailed;
  }
  const CServerEntry entry = *c.doc.List().At(*row);
  const size_t toldBefore = c.op.Told();
  StartOutcome outcome = c.doc.Start(c.doc.List().At(*row));
  if (outcome == StartOutcome::PortTaken) NamePortOwner(c, entry.port());
  if (outcome == StartOutcome::ServerNotStarted) {
    if (entry.server() != nullptr) {
      const int port = entry.port();
      // The window says nothing when the port is taken; a shell user is
      // told, and by whom when that can be seen.
      if (c.doc.PortProbe()(port) && !NamePortOwner(c, port))
        std::fprintf(c.out, "Port %d is in use by another program.\n", port);
    }
  }
  const bool started = outcome == StartOutcome::Started || outcome == StartOutcome::ServerStarted;
  if (!started && c.op.Told() == toldBefore) Refuse(c, entry.folder() + " did not start");
  return started ? kExitDone : kExitFailed;
}

// A server ends a moment after its stop signal; the window shows that at its
// next refresh, a shell's next command needs its port free now.
bool WaitUntilQuiet(const Context& c, const CServerEntry& server) {
  const int port = server.port();
  for (std::chrono::milliseconds waited{0}; c.doc.PortProbe()(port); waited += waits::kServerStartPoll) {
    if (waited >= waits::kServerStopWatch) {
      Refuse(c, server.folder() + " still answers on port " + std::to_string(port));
      return false;
    }
    RealClock().Sleep(waits::kServerStartPoll);
  }
  return true;
}

int Stop(const Context& c, const std::string& name) {
  std::optional<size_t> row = RowFor(c, name, Command::Stop, "stop");
  if (!row) return kExitFailed;
  c.doc.Stop(c.doc.List().At(*row));
  const CServerEntry* entry = c.doc.List().At(*row);
  if (entry == nullptr || entry->state() != RunState::Stop) return kExitFailed;
  return entry->server() == nullptr || WaitUntilQuiet(c, *entry) ? kExitDone : kExitFailed;
}

int Remove(const Context& c, const std::string& name) {
  std::optional<size_t> row = RowFor(c, name, Command::RemovePort, "remove");
  if (!row) return kExitFailed;
  return c.doc.RemovePort(c.doc.List().At(*row)) == RemoveOutcome::Removed ? kExitDone : kExitFailed;
}

// PATH PORT [DESCRIPTION]
int Install(const Context& c, const std::vector<std::string>& words) {
  std::optional<int> port = TakePort(c, words[1]);
  if (!port) return kExitFailed;
  std::optional<std::string> path = CallerPath(c, words[0]);
  if (!path) return Refuse(c, "cannot read the current folder, so " + words[0] + " means nothing; give a full path");
  return c.doc.Installer().Install(*path, *port, words.size() == 3 ? words[2] : "") ? kExitDone : kExitFailed;
}

// ROW --port N [--description TEXT], the two options in any order.
int Info(const Context& c, const std::vector<std::string>& words) {
  std::optional<std::string> portText, description;
  for (size_t i = 1; i < words.size(); i += 2) {
    if (i + 1 >= words.size()) return Usage(c.err);
    if (words[i] == "--port")
      portText = words[i + 1];
    else if (words[i] == "--description")
      description = words[i + 1];
    else
      return Usage(c.err);
  }
  if (!portText) return Usage(c.err);
  std::optional<size_t> row = RowFor(c, words[0], Command::Info, "info");
  if (!row) return kExitFailed;
  std::optional<int> port = TakePort(c, *portText);
  if (!port) return kExitFailed;
  const CServerEntry* entry = c.doc.List().At(*row);
  ServiceInfo info = CQzManagerDoc::InfoOf(*entry);
  info.port = *port;
  if (description) info.description = *description;
  c.doc.ChangeInfo(entry, info);
  return kExitDone;
}

int Ping(const Context& c, const std::string& text) {
  std::optional<int> port = TakePort(c, text);
  if (!port) return kExitFailed;
  c.doc.Installer().Ping(*port);
  NamePortOwner(c, *port);
  return kExitDone;
}

int RunMail(const Context& c, const std::vector<std::string>& words, bool json) {
  // The mail server works in the folder the manager starts it from.
  return RunMailCommand(words, json, c.doc.BaseFolder(), c.callerFolder, c.out, c.err);
}

int RunAutostart(const Context& c, const std::vector<std::string>& words, bool) {
  return RunAutostartCommand(
      words, c.doc, c.op, [&c](const std::string& name) { return FindRow(c, name); }, c.out, c.err);
}

// qzctl's commands: the name, how many words may follow it, whether it
// takes --json, whether it works on the rows (loaded first), the handler of
// the words after the name, and its usage lines (a command shown on the
// line of the one before has none).
struct CommandRow {
  const char* name;
  std::size_t leastWords;
  std::size_t mostWords;
  bool json;
  bool rows;
  int (*run)(const Context& c, const std::vector<std::string>& words, bool json);
  const char* usage;
};

const CommandRow kCommands[] = {
    {"list", 0, 0, true, true, [](const Context& c, const auto&, bool json) { return List(c, json); },
     "[--yes|--no] list [--json]"},
    {"start", 1, 1, false, true, [](const Context& c, const auto& words, bool) { return Start(c, words[0]); },
     "[--yes|--no] start ROW | stop ROW | remove ROW"},
    {"stop", 1, 1, false, true, [](const Context& c, const auto& words, bool) { return Stop(c, words[0]); }, nullptr},
    {"remove", 1, 1, false, true, [](const Context& c, const auto& words, bool) { return Remove(c, words[0]); },
     nullptr},
    {"install", 2, 3, false, true, [](const Context& c, const auto& words, bool) { return Install(c, words); },
     "[--yes|--no] install PATH PORT [DESCRIPTION]"},
    {"info", 3, 5, false, true, [](const Context& c, const auto& words, bool) { return Info(c, words); },
     "[--yes|--no] info ROW --port N [--description TEXT]"},
    {"ping", 1, 1, false, true, [](const Context& c, const auto& words, bool) { return Ping(c, words[0]); },
     "[--yes|--no] ping PORT"},
    {"autostart", 0, kAnyWords, false, true, RunAutostart, "autostart [on|off ROW...]"},
    {"mail", 1, kAnyWords, true, false, RunMail,
     "mail queue [--json] | retry [ID...] | remove ID... | log [-f] [ID|ADDRESS]\n"
     "mail set [NAME VALUE] | tls [self-signed | CERT KEY | off]\n"
     "mail dkim [DOMAIN [SELECTOR] [--force] | DOMAIN --activate SELECTOR]\n"
     "mail check DOMAIN [--host NAME] [--json]"},
};

std::string UsageText() {
  std::string text;
  for (const CommandRow& row : kCommands) {
    if (row.usage == nullptr) continue;
    std::string_view lines = row.usage;
    while (!lines.empty()) {
      std::size_t end = lines.find('\n');
      text += text.empty() ? "usage: qzctl " : "       qzctl ";
      text.append(lines.substr(0, end)).append("\n");
      lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    }
  }
  return text + "ROW is the instance folder, zelkomail, zelkochat, or the row's port.\n";
}

}  // namespace

int RunQzctl(const std::vector<std::string>& args, bool terminal, std::FILE* in, std::FILE* out, std::FILE* err,
             const std::filesystem::path& callerFolder) {
  AnswerMode mode = terminal ? AnswerMode::Terminal : AnswerMode::None;
  std::vector<std::string> words;
  bool json = false;
  for (const std::string& arg : args) {
    if (arg == "--yes")
      mode = AnswerMode::Yes;
    else if (arg == "--no")
      mode = AnswerMode::No;
    else if (arg == "--json")
      json = true;
    else if (arg == "--help" || arg == "-h")
      return std::fputs(UsageText().c_str(), out), kExitDone;
    else
      words.push_back(arg);
  }
  const CommandRow* row = FindCommand(std::span<const CommandRow>(kCommands), words, json);
  if (row == nullptr) return Usage(err);
  const std::vector<std::string> rest(words.begin() + 1, words.end());

  CliOperator op(mode, in, out, err);
  CQzManagerDoc doc(ProfileStore::ForCurrentUser(), op, RealClock());
  if (row->rows) doc.InitialUpdate(false);
  Context c{doc, op, out, err, callerFolder};
  return row->run(c, rest, json);
}

}  // namespace zelko::cli
