// Listing, retry and removal of queued messages; see mail_queue.h.
#include "mailserver/control/mail_queue.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "mailserver/control/mail_log_reader.h"
#include "mailserver/queue/mail_log.h"
#include "mailserver/queue/retry_schedule.h"
#include "mailserver/queue/try_file.h"
#include "mailserver/spool/spool_io.h"
#include "mailserver/text/stamps.h"

namespace zelko::mail {
namespace {

namespace fs = std::filesystem;

// The spool names with a retry file in `folder`, by name.
std::vector<std::string> RetryFileIds(const std::string& folder) {
  std::vector<std::string> ids;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!name.ends_with(kTryFileSuffix) || !it->is_regular_file(error)) continue;
    name.resize(name.size() - std::string_view(kTryFileSuffix).size());
    if (IsQueueId(name)) ids.push_back(std::move(name));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The last line of a message's own log, its problem marker and line end
// taken off; "" for a message without a log (none is made before its first
// line).
std::string LastOwnLogLine(const std::string& messagePath) {
  std::optional<std::string> bytes = ReadLog(messagePath);
  if (!bytes) return {};
  std::string_view text = *bytes;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string_view line =
      text.substr(text.find_last_of("\r\n") == std::string_view::npos ? 0 : text.find_last_of("\r\n") + 1);
  if (line.substr(0, kProblemMarker.size()) == kProblemMarker) line.remove_prefix(kProblemMarker.size());
  return EscapeLogValue(line);
}

std::optional<QueuedMessage> Describe(const std::string& id, const std::string& retryFile, const std::string& message,
                                      bool running, Stamp now) {
  std::optional<TryRecord> record = ReadTryFile(retryFile);
  if (!record) return std::nullopt;
  QueuedMessage entry;
  entry.id = id;
  entry.sender = record->from;
  entry.recipient = record->rcpt;
  struct stat info {};
  if (::stat(message.c_str(), &info) == 0) entry.size = info.st_size;
  entry.report = record->tryCount < 0;
  entry.tries = AttemptsMade(*record);
  entry.running = running;
  entry.due = IsDueAt(*record, now);
  entry.nextTry = StampAsLocalIso(record->time).value_or("");
  return entry;
}

void Log(const SpoolFolders& folders, std::string_view event, std::string_view id, Clock& clock) {
  WriteMailLog(clock, folders.mailLog, MailLogText(event).Id(id).Field("by", "operator"));
}

}  // namespace

bool IsQueueId(std::string_view id) {
  if (id.empty() || id.size() > 200 || id.front() == '.') return false;
  if (id.ends_with(kTryFileSuffix) || id.ends_with(kLogFileSuffix)) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

std::vector<QueuedMessage> ListQueue(const SpoolFolders& folders, const std::vector<std::string>& mailLogLines,
                                     Clock& clock) {
  std::vector<QueuedMessage> queue;
  const Stamp now = Stamp::Now(clock).value_or(Stamp());
  for (bool running : {false, true}) {
    const std::string& folder = running ? folders.retryBackup : folders.send;
    for (const std::string& id : RetryFileIds(folder)) {
      const std::string message = folders.send + "/" + id;
      // A backup whose message is gone is an attempt that has just ended.
      if (running && ::access(message.c_str(), F_OK) != 0) continue;
      std::optional<QueuedMessage> entry = Describe(id, folder + "/" + id + kTryFileSuffix, message, running, now);
      if (!entry) continue;
      entry->lastLog = LastLineAbout(mailLogLines, id);
      if (entry->lastLog.empty()) entry->lastLog = LastOwnLogLine(message);
      queue.push_back(std::move(*entry));
    }
  }
  std::sort(queue.begin(), queue.end(), [](const QueuedMessage& a, const QueuedMessage& b) { return a.id < b.id; });
  return queue;
}

namespace {

constexpr std::string_view kHeldSuffix = ".removing";
constexpr std::string_view kRetryingSuffix = ".retrying";

// Where a removal or a retry holds the retry file while it runs:
// ".ID.removing", ".ID.retrying".
std::string HeldPath(const SpoolFolders& folders, std::string_view id, std::string_view suffix = kHeldSuffix) {
  return folders.send + "/." + std::string(id) + std::string(suffix);
}

// Puts a held retry file back, unless a newer one (written by an attempt
// that ended meanwhile) stands there: then the held one goes.
void PutBack(const std::string& held, const std::string& retryFile) {
  if (::renameat2(AT_FDCWD, held.c_str(), AT_FDCWD, retryFile.c_str(), RENAME_NOREPLACE) != 0) ::unlink(held.c_str());
}

// The ids of the retry files held under `suffix` in s_spool.
std::vector<std::string> HeldIds(const SpoolFolders& folders, std::string_view suffix) {
  std::error_code error;
  std::vector<std::string> ids;
  for (fs::directory_iterator it(folders.send, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.size() <= 1 + suffix.size() || name[0] != '.' || !name.ends_with(suffix)) continue;
    std::string id = name.substr(1, name.size() - 1 - suffix.size());
    if (IsQueueId(id)) ids.push_back(std::move(id));
  }
  return ids;
}

// The last steps of a removal: its log (if it has one), the message, the
// held retry file. The log goes first, as everywhere, so that no log
// outlives its message and stands under a name routing gives anew.
void FinishRemoval(const SpoolFolders& folders, std::string_view id, Clock& clock) {
  const std::string message = folders.send + "/" + std::string(id);
  ::unlink(LogFilePath(message).c_str());
  ::unlink(message.c_str());
  ::unlink(HeldPath(folders, id).c_str());
  Log(folders, "removed", id, clock);
}

}  // namespace

int FinishInterruptedActions(const SpoolFolders& folders, Clock& clock) {
  std::vector<std::string> removals = HeldIds(folders, kHeldSuffix), retries = HeldIds(folders, kRetryingSuffix);
  for (const std::string& id : removals) FinishRemoval(folders, id, clock);
  for (const std::string& id : retries)
    PutBack(HeldPath(folders, id, kRetryingSuffix), TryFilePath(folders.send + "/" + id));
  return static_cast<int>(removals.size() + retries.size());
}

QueueActionResult RetryNow(const SpoolFolders& folders, std::string_view id, Clock& clock) {
  if (!IsQueueId(id)) return QueueActionResult::BadId;
  const std::string retryFile = TryFilePath(folders.send + "/" + std::string(id));
  const std::string held = HeldPath(folders, id, kRetryingSuffix);
  // Held under a hidden name while it changes: the scanner cannot start the
  // message meanwhile, and no attempt's newer retry file is ever replaced
  // by this older one.
  if (::rename(retryFile.c_str(), held.c_str()) != 0) {
    if (errno != ENOENT) return QueueActionResult::Failed;
    if (::access((folders.retryBackup + "/" + std::string(id) + kTryFileSuffix).c_str(), F_OK) == 0)
      return QueueActionResult::AttemptRunning;
    return QueueActionResult::NotQueued;
  }
  std::optional<TryRecord> record = ReadTryFile(held);
  std::optional<std::string> now = NowStamp(clock);
  bool rewritten = false;
  if (record && now) {
    record->time = *now;
    TryFileText text = FormatTryFile(*record);
    rewritten = text.complete && ReplaceFile(held, text.bytes);
  }
  PutBack(held, retryFile);
  if (!rewritten) return QueueActionResult::Failed;
  Log(folders, "retry-requested", id, clock);
  return QueueActionResult::Done;
}

QueueActionResult RemoveFromQueue(const SpoolFolders& folders, std::string_view id, Clock& clock) {
  if (!IsQueueId(id)) return QueueActionResult::BadId;
  const std::string message = folders.send + "/" + std::string(id);
  const std::string retryFile = TryFilePath(message);
  const std::string held = HeldPath(folders, id);
  const std::string backup = folders.retryBackup + "/" + std::string(id) + kTryFileSuffix;
  if (::rename(retryFile.c_str(), held.c_str()) != 0) {
    if (errno != ENOENT) return QueueActionResult::Failed;
    return ::access(backup.c_str(), F_OK) == 0 ? QueueActionResult::AttemptRunning : QueueActionResult::NotQueued;
  }
  // From here the scanner cannot start the message. An attempt that is
  // still running (or ending) keeps it: the retry file goes back, unless
  // the attempt has written a newer one or removed the message meanwhile.
  if (::access(backup.c_str(), F_OK) == 0) {
    if (::renameat2(AT_FDCWD, held.c_str(), AT_FDCWD, retryFile.c_str(), RENAME_NOREPLACE) != 0) ::unlink(held.c_str());
    if (::access(message.c_str(), F_OK) != 0) ::unlink(retryFile.c_str());
    return QueueActionResult::AttemptRunning;
  }
  FinishRemoval(folders, id, clock);
  return QueueActionResult::Done;
}

std::string TriesText(const QueuedMessage& message) {
  return std::to_string(message.tries) + (message.report ? " (report)" : "");
}

std::string SizeText(const QueuedMessage& message) { return message.size < 0 ? "?" : std::to_string(message.size); }

std::string NextTryText(const QueuedMessage& message) {
  if (message.running) return "running";
  if (message.due) return "now";
  std::string text = message.nextTry;
  std::replace(text.begin(), text.end(), 'T', ' ');
  return text;
}

}  // namespace zelko::mail
