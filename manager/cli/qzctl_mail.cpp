// qzctl mail over the mail server's control library; see qzctl_mail.h.
#include "manager/cli/qzctl_mail.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "mailserver/context/mail_context.h"
#include "mailserver/context/mail_limits.h"
#include "mailserver/control/mail_log_reader.h"
#include "mailserver/control/mail_queue.h"
#include "manager/cli/command_table.h"
#include "manager/cli/json_text.h"
#include "manager/cli/qzctl.h"
#include "manager/cli/qzctl_mail_check.h"
#include "manager/cli/qzctl_mail_dkim.h"
#include "manager/cli/qzctl_mail_relay.h"
#include "manager/cli/qzctl_mail_tls.h"
#include "platform/clock.h"

namespace zelko::cli {
namespace {

using mail::QueueActionResult;
using mail::QueuedMessage;

// Pause between two polls of the log while following, so `-f` picks up new lines about four times
// a second.
constexpr std::chrono::milliseconds kFollowPoll{250};

// Declared ahead because Usage needs it, while its text is built from kMailCommands further down.
std::string MailUsageText();

// Returns 2 so that callers can return its result directly.
int Usage(std::FILE* err) {
  std::fputs(MailUsageText().c_str(), err);
  return kExitUsage;
}

// Each width starts at its header's length ("ID" is 2, "SENDER" is 6) and grows to the longest
// value. For example, ids of 12 characters pad the ID column to 12. The recipient comes last and
// is not padded.
void PrintTable(const std::vector<QueuedMessage>& queue, std::FILE* out) {
  std::size_t idWidth = 2, senderWidth = 6;
  for (const QueuedMessage& message : queue) {
    idWidth = std::max(idWidth, message.id.size());
    senderWidth = std::max(senderWidth, message.sender.size());
  }
  const int id = static_cast<int>(idWidth), sender = static_cast<int>(senderWidth);
  std::fprintf(out, "%-*s  %8s  %-10s  %-19s  %-*s  %s\n", id, "ID", "SIZE", "TRIES", "NEXT TRY", sender, "SENDER",
               "RECIPIENT");
  for (const QueuedMessage& message : queue) {
    std::fprintf(out, "%-*s  %8s  %-10s  %-19s  %-*s  %s\n", id, message.id.c_str(), mail::SizeText(message).c_str(),
                 mail::TriesText(message).c_str(), mail::NextTryText(message).c_str(), sender, message.sender.c_str(),
                 message.recipient.c_str());
    // The message's last log line, when there is one, goes indented on its own line below it.
    if (!message.lastLog.empty()) std::fprintf(out, "    %s\n", message.lastLog.c_str());
  }
}

// Builds a JSON array with one object per line. size and tries are numbers and report and running
// are booleans, while strings go through JsonString. An empty queue prints "[]".
void PrintJson(const std::vector<QueuedMessage>& queue, std::FILE* out) {
  std::string text = "[";
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const QueuedMessage& m = queue[i];
    text += i == 0 ? "\n" : ",\n";
    text += "  {\"id\": " + JsonString(m.id) + ", \"sender\": " + JsonString(m.sender) +
            ", \"recipient\": " + JsonString(m.recipient) + ", \"size\": " + std::to_string(m.size) +
            ", \"tries\": " + std::to_string(m.tries) + ", \"report\": " + (m.report ? "true" : "false") +
            ", \"running\": " + (m.running ? "true" : "false") + ", \"next_try\": " + JsonString(m.nextTry) +
            ", \"last_log\": " + JsonString(m.lastLog) + "}";
  }
  text += queue.empty() ? "]\n" : "\n]\n";
  std::fputs(text.c_str(), out);
}

int Queue(const mail::SpoolFolders& folders, bool json, std::FILE* out) {
  // The mail log's lines are read and handed to ListQueue together with the spool folders. Listing
  // always exits 0.
  std::vector<QueuedMessage> queue = mail::ListQueue(folders, mail::ReadMailLogLines(folders.mailLog), RealClock());
  if (json) {
    PrintJson(queue, out);
  } else if (queue.empty()) {
    std::fputs("Mail queue is empty\n", out);
  } else {
    PrintTable(queue, out);
  }
  return kExitDone;
}

// Why an action on an id was not done.
const char* NotDoneText(QueueActionResult result) {
  // Done and Failed share the generic text; Report never passes Done here.
  switch (result) {
    case QueueActionResult::NotQueued:
      return "no such message in the queue";
    case QueueActionResult::AttemptRunning:
      return "a delivery attempt is running now; left as it is";
    case QueueActionResult::BadId:
      return "not a queue id";
    case QueueActionResult::Done:
    case QueueActionResult::Failed:
      break;
  }
  return "could not be changed";
}

// Says what became of one id; true when it was done.
bool Report(QueueActionResult result, const std::string& id, const char* done, std::FILE* out, std::FILE* err) {
  if (result == QueueActionResult::Done) {
    std::fprintf(out, "%s: %s\n", id.c_str(), done);
    return true;
  }
  std::fprintf(err, "qzctl: %s: %s\n", id.c_str(), NotDoneText(result));
  return false;
}

int Retry(const mail::SpoolFolders& folders, std::vector<std::string> ids, std::FILE* out, std::FILE* err) {
  if (ids.empty()) {
    // Without ids, every queued message that is not in a running attempt is retried. The listing
    // is given no log lines. When none qualify, the loop below does not run and the exit is 0.
    for (const QueuedMessage& message : mail::ListQueue(folders, {}, RealClock()))
      if (!message.running) ids.push_back(message.id);
    if (ids.empty()) std::fputs("Mail queue is empty\n", out);
  }
  bool all = true;
  for (const std::string& id : ids)
    all = Report(mail::RetryNow(folders, id, RealClock()), id, "due now", out, err) && all;
  return all ? kExitDone : kExitFailed;
}

// Same pattern as Retry. The command table requires at least one id.
int Remove(const mail::SpoolFolders& folders, const std::vector<std::string>& ids, std::FILE* out, std::FILE* err) {
  bool all = true;
  for (const std::string& id : ids)
    all = Report(mail::RemoveFromQueue(folders, id, RealClock()), id, "removed", out, err) && all;
  return all ? kExitDone : kExitFailed;
}

// `-f` or `--follow` may repeat. The first word that does not start with a dash is the query. A
// second query, an empty word or any other dash word returns 2, and RunMailCommand then prints the
// table's usage.
int Log(const mail::SpoolFolders& folders, const std::vector<std::string>& args, std::FILE* out) {
  bool follow = false;
  std::string query;
  for (const std::string& arg : args) {
    if (arg == "-f" || arg == "--follow")
      follow = true;
    else if (query.empty() && !arg.empty() && arg[0] != '-')
      query = arg;
    else
      return kExitUsage;
  }
  mail::MailLogFilter filter(query);
  // The follower starts where the file ends now, so no line is shown twice
  // and none written meanwhile is missed.
  std::optional<mail::MailLogFollower> follower;
  if (follow) follower.emplace(folders.mailLog);
  std::vector<std::string> lines = mail::ReadMailLogLines(folders.mailLog);
  // Prepare is given the whole file as read before any line is matched. Followed lines are matched
  // by the same filter without it.
  filter.Prepare(lines);
  for (const std::string& line : lines)
    if (filter.Matches(line)) std::fprintf(out, "%s\n", line.c_str());
  std::fflush(out);
  // With `-f` this loop never ends on its own. The return below is reached only without it.
  while (follower) {
    for (const std::string& line : follower->Poll())
      if (filter.Matches(line)) std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
    std::this_thread::sleep_for(kFollowPoll);
  }
  return kExitDone;
}

// `qzctl mail set`: every setting with its value and where it comes from.
int ListSettings(const std::string& path, std::FILE* out, std::FILE* err) {
  mail::SettingsFile file = mail::ReadSettingsFile(path);
  if (!file.error.empty()) {
    std::fprintf(err, "%s\n", file.error.c_str());
    return kExitFailed;
  }
  // Each setting comes from one of three places, in this order: an environment variable of the
  // same name, then the settings file, then the default text. The label says which one supplied
  // the printed value.
  for (const mail::SettingName& setting : mail::MailSettingNames()) {
    auto inFile = file.values.find(setting.name);
    if (const char* text = std::getenv(setting.name)) {
      std::fprintf(out, "%s=%s (environment)\n", setting.name, text);
    } else if (inFile != file.values.end()) {
      std::fprintf(out, "%s=%s (file)\n", setting.name, inFile->second.first.c_str());
    } else {
      std::fprintf(out, "%s=%s (default)\n", setting.name, setting.defaultText);
    }
  }
  return kExitDone;
}

// `qzctl mail set NAME VALUE`: checked as zelkomail checks it, then written
// into the file (mail_limits.h: WriteSetting).
int SetSetting(const std::string& path, const std::string& name, const std::string& value, std::FILE* out,
               std::FILE* err) {
  const mail::SettingWritten written = mail::WriteSetting(path, name, value);
  switch (written.result) {
    case mail::SettingWrite::Done:
      break;
    // An unknown name exits 2. Since set's row has ownUsage false, RunMailCommand then appends the
    // table's usage.
    case mail::SettingWrite::NotASetting:
      std::fprintf(err, "qzctl: %s\n", written.error.c_str());
      return kExitUsage;
    case mail::SettingWrite::BadFile:  // the file's own line says where
      std::fprintf(err, "%s\n", written.error.c_str());
      return kExitFailed;
    // A refused value and a failed write both exit 1, with WriteSetting's own message.
    case mail::SettingWrite::BadValue:
    case mail::SettingWrite::NotWritten:
      std::fprintf(err, "qzctl: %s\n", written.error.c_str());
      return kExitFailed;
  }
  std::fprintf(out, "%s=%s written to %s; zelkomail takes it at its next start\n", name.c_str(), value.c_str(),
               path.c_str());
  // An environment variable of the same name still overrides the file, so the operator is told.
  if (const char* over = std::getenv(name.c_str()))
    std::fprintf(out, "%s=%s of the environment still wins over it\n", name.c_str(), over);
  return kExitDone;
}

// What a mail command works on.
struct MailCall {
  // A reference, like callerFolder: the MailCall lives only during RunMailCommand's call of the
  // handler, inside the lifetime of its parameters.
  const std::string& folder;  // the mail server's working folder
  // Derived once from `folder` by SpoolFoldersOf.
  mail::SpoolFolders folders;
  const std::filesystem::path& callerFolder;
  bool json;
  std::FILE* out;
  std::FILE* err;
};

// qzctl mail's commands: the verb, how many words may follow it, whether it
// takes --json, the handler of the words after the verb, whether that
// handler prints its own usage, and the usage line.
struct MailRow {
  const char* name;
  std::size_t leastWords;
  std::size_t mostWords;
  bool json;
  // A plain function pointer; the table's lambdas capture nothing and convert to it.
  int (*run)(const MailCall& call, const std::vector<std::string>& words);
  // True only for check, which prints its own usage text.
  bool ownUsage;
  const char* usage;
};

// For example, folder "/srv/q" gives "/srv/q/" followed by kSettingsFileName.
std::string SettingsPath(const MailCall& call) { return call.folder + "/" + mail::kSettingsFileName; }

// Row order is the order of the usage lines; the first row's line carries the "usage:" prefix.
const MailRow kMailCommands[] = {
    {"queue", 0, 0, true, [](const MailCall& c, const auto&) { return Queue(c.folders, c.json, c.out); }, false,
     "queue [--json]"},
    {"retry", 0, kAnyWords, false,
     [](const MailCall& c, const auto& words) { return Retry(c.folders, words, c.out, c.err); }, false,
     "retry [ID...]"},
    {"remove", 1, kAnyWords, false,
     [](const MailCall& c, const auto& words) { return Remove(c.folders, words, c.out, c.err); }, false,
     "remove ID..."},
    {"log", 0, kAnyWords, false, [](const MailCall& c, const auto& words) { return Log(c.folders, words, c.out); },
     false, "log [-f] [ID|ADDRESS]"},
    {"check", 0, kAnyWords, true,
     [](const MailCall& c, const auto& words) { return RunMailCheck(words, c.json, c.folder, c.out, c.err); }, true,
     "check DOMAIN [--host NAME] [--json]"},
    {"set", 0, 2, false,
     [](const MailCall& c, const auto& words) {
       // No words lists the settings, and two words write one. One word returns 2, and the table's
       // usage follows.
       if (words.empty()) return ListSettings(SettingsPath(c), c.out, c.err);
       return words.size() == 2 ? SetSetting(SettingsPath(c), words[0], words[1], c.out, c.err) : kExitUsage;
     },
     false, "set [NAME VALUE]"},
    {"tls", 0, 2, false,
     [](const MailCall& c, const auto& words) { return RunMailTls(words, c.folder, c.callerFolder, c.out, c.err); },
     false, "tls [self-signed | CERT KEY | off]"},
    {"dkim", 0, 3, false,
     [](const MailCall& c, const auto& words) { return RunMailDkim(words, c.folder, c.out, c.err); }, false,
     "dkim [DOMAIN [SELECTOR] [--force] | DOMAIN --activate SELECTOR]"},
    {"relay", 0, 2, false,
     [](const MailCall& c, const auto& words) { return RunMailRelay(words, c.folder, stdin, c.out, c.err); }, false,
     "relay [HOST[:PORT] [USER] | off]   (the password on standard input)"},
};

std::string MailUsageText() {
  std::string text;
  for (const MailRow& row : kMailCommands)
    text += (text.empty() ? "usage: qzctl mail " : "       qzctl mail ") + std::string(row.usage) + "\n";
  return text;
}

}  // namespace

int RunMailCommand(const std::vector<std::string>& words, bool json, const std::string& folder,
                   const std::filesystem::path& callerFolder, std::FILE* out, std::FILE* err) {
  // When FindCommand returns null for these words and json, the result is the usage text and exit
  // 2.
  const MailRow* row = FindCommand(std::span<const MailRow>(kMailCommands), words, json);
  if (row == nullptr) return Usage(err);
  // The verb is dropped; handlers see only the words after it.
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  const MailCall call{folder, mail::SpoolFoldersOf(folder), callerFolder, json, out, err};
  int code = row->run(call, rest);
  // A handler that found its words wrong leaves the usage to this table
  // (check prints its own).
  return code == kExitUsage && row->ownUsage == false ? Usage(err) : code;
}

}  // namespace zelko::cli
