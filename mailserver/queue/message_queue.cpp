// The queue's settling, taking and restoring; see message_queue.h.
#include "mailserver/queue/message_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "mailserver/queue/return_mail.h"
#include "mailserver/spool/spool_constants.h"
#include "mailserver/spool/spool_files.h"
#include "mailserver/spool/spool_io.h"
#include "mailserver/text/stamps.h"
#include "platform/fd_io.h"

namespace zelko::mail {
namespace {

using Kind = Settlement::Kind;

// Puts `from` at `to` unless `to` exists: a rename that replaces nothing
// (no room needed, so it works on a full disk), or, across file systems,
// a copy created exclusively and flushed. True when `to` holds the bytes,
// or held a retry file already (EEXIST).
bool MoveIfAbsent(const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE makes the rename fail with EEXIST instead of overwriting, so a retry file
  // already in place is never replaced, and a move within one file system needs no new blocks.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // A retry file already waiting at `to` wins: the caller treats `from` as handled and removes it.
  if (errno == EEXIST) return true;
  // Reached on any other rename error, EXDEV across file systems among them; an unreadable `from`
  // fails the move and leaves both paths as they were.
  std::optional<std::string> bytes = ReadWholeFile(from);
  if (!bytes) return false;
  // O_EXCL repeats the no-replace rule for the copy, and O_NOFOLLOW refuses a symbolic link at
  // `to`.
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno == EEXIST;
  bool ok = WriteAll(fd, *bytes) && ::fsync(fd) == 0;
  // close runs even after a failed write, so the descriptor is always released, and its own
  // failure also fails the copy.
  ok = ::close(fd) == 0 && ok;
  // A partial copy is unlinked so no truncated retry file stands in s_spool; `from` stays for the
  // caller either way.
  if (!ok) ::unlink(to.c_str());
  return ok;
}

// The names ending in ".try" of a folder that are files (lstat).
std::optional<std::vector<std::string>> RetryFileNames(const std::string& folder) {
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    // Skips ".", "..", every other hidden name and any name without the retry suffix.
    if (name.front() == '.' || !name.ends_with(kTryFileSuffix)) continue;
    struct stat info {};
    // Only directories and entries that cannot be stated are skipped; with AT_SYMLINK_NOFOLLOW a
    // symbolic link is judged by itself, not its target, so it is kept.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(info.st_mode))
      continue;
    names.emplace_back(name);
  }
  return names;
}

}  // namespace

MailLogText QueuedMessageEvent(std::string_view event, const TryRecord& record) {
  MailLogText text(event);
  text.Id(FileNameOf(record.file)).Address("to", record.rcpt).Address("from", record.from);
  if (record.tryCount < 0) text.Field("report", "yes");
  return text.Field("tries", AttemptsMade(record));
}

MessageQueue::MessageQueue(QueueSettings settings) : m_settings(std::move(settings)) {}

// The injected QueueFiles wins; the settings hold only a pointer, so it must outlive the queue.
QueueFiles& MessageQueue::Files() const { return m_settings.files ? *m_settings.files : RealQueueFiles(); }

std::string MessageQueue::BackupFolder() const { return m_settings.sendFolder + "/" + kRetryBackupFolderName; }

std::string MessageQueue::BackupPathOf(std::string_view messagePath) const {
  // For a message "s_spool/X" this is TryFilePath of "<BackupFolder>/X".
  return TryFilePath(BackupFolder() + "/" + FileNameOf(messagePath));
}

std::optional<TryRecord> MessageQueue::Take(const std::string& name, TryRecord record, std::string_view bytes) {
  const std::string backup = BackupFolder() + "/" + name;
  const std::string retryFile = m_settings.sendFolder + "/" + name;
  // Without try_backup nothing is moved and the caller does not start the attempt.
  if (!MakeFolders(BackupFolder())) return std::nullopt;
  // Set before the move so every returned record names the backup that now holds its retry file.
  record.backup = backup;
  // The retry file itself moves (no new file), replacing an older backup.
  // Taken away meanwhile (qzctl mail remove or retry holds it): the message
  // is not the caller's to start.
  if (Files().Rename(retryFile, backup)) return record;
  // ENOENT means the retry file was taken meanwhile; any other error, EXDEV among them, falls
  // through to the copy.
  if (errno == ENOENT) return std::nullopt;
  // Another file system under try_backup: a durable copy, then the retry
  // file goes.
  if (!Files().Replace(backup, bytes)) return std::nullopt;
  // A retry file that vanished between copy and unlink was taken meanwhile: the copy is withdrawn
  // and no attempt starts. Any other unlink failure still hands back the record.
  if (::unlink(retryFile.c_str()) != 0 && errno == ENOENT) {
    Files().Remove(backup);
    return std::nullopt;
  }
  return record;
}

MailLogText MessageQueue::Describe(const Settlement& settlement, std::string_view event,
                                   const TryRecord& record) const {
  return settlement.describe ? settlement.describe(event, record) : QueuedMessageEvent(event, record);
}

Settled MessageQueue::Done(const TryRecord& record) {
  if (!record.backup.empty()) Files().Remove(record.backup);
  return {};
}

Settled MessageQueue::Failed(const TryRecord& record, std::string_view outcome, int error) {
  // `error` is the errno the caller captured right after the failed write.
  const std::string reason = std::strerror(error);
  const std::string kept = record.backup.empty() ? "retry file" : "backup";
  // Only a record held in try_backup joins the left-over list; without a backup its old retry file
  // still waits in s_spool.
  if (!record.backup.empty()) {
    std::lock_guard lock(m_mutex);
    m_leftOver.push_back(record);
  }
  WriteMailLog(
      *m_settings.clock, m_settings.mailLog,
      QueuedMessageEvent("settle-failed", record).Field("outcome", outcome).Field("error", reason).Field("kept", kept));
  // The mail log may lie on the full disk too: the operator hears it here.
  std::fprintf(stderr, "zelkomail: message %s not settled (%.*s): %s; its %s stays\n", FileNameOf(record.file).c_str(),
               static_cast<int>(outcome.size()), outcome.data(), reason.c_str(), kept.c_str());
  return {false, std::nullopt};
}

Settled MessageQueue::Settle(TryRecord& record, const Settlement& settlement) {
  // Problem lines reach the message's log first, whatever the kind, so a report built below
  // already includes them.
  for (const std::string& line : settlement.problems) AppendLog(record.file, line, Files());
  Clock& clock = *m_settings.clock;
  switch (settlement.kind) {
    case Kind::PutBack:
      // PutBack rewrites the retry file as it was; Done removes the backup only after that write
      // succeeded.
      if (!WriteTryFile(record, Files())) return Failed(record, "put back", errno);
      return Done(record);
    case Kind::Delivered:
      RemoveQueuedMessage(record.file, Files());
      WriteMailLog(clock, m_settings.mailLog, Describe(settlement, "delivered", record));
      return Done(record);
    case Kind::Deferred:
      return Defer(record, settlement);
    case Kind::Refused:
      // A refused report (negative count) is dropped, never reported back.
      if (record.tryCount < 0) return DropReport(record, "refused");
      if (!settlement.tryLogText.empty())
        Files().Append(LogFilePath(record.file), FormatLogEntry(NowStamp(clock).value_or(""), settlement.tryLogText));
      return GiveUp(record);
    case Kind::GiveUp:
      return GiveUp(record);
    case Kind::DropReport:
      return DropReport(record, "tries used up");
  }
  return {};
}

Settled MessageQueue::Defer(TryRecord& record, const Settlement& settlement) {
  Clock& clock = *m_settings.clock;
  TryRecord next = record;
  // Away from zero: a message at 3 becomes 4, a report at -2 becomes -3.
  next.tryCount = StepTryCount(record.tryCount);
  // Without a new stamp the old time stays, so the record is due again at once.
  next.time = RetryStamp(clock, m_settings.retry, next.tryCount).value_or(record.time);
  // The stepped count is used up, so the message is given up or dropped in this call instead of
  // being written as due and settled a pass later.
  if (next.tryCount >= kGiveUpTryCount || next.tryCount <= kDropReportTryCount) {
    // The last failure: given up (or dropped) now, not one pass later.
    if (!settlement.tryLogText.empty())
      Files().Append(LogFilePath(record.file), FormatLogEntry(NowStamp(clock).value_or(""), settlement.tryLogText));
    const MailLogText line = Describe(settlement, settlement.event, next);
    record = next;
    // A message: GiveUp logs this deferred line, then its gave-up line, in one write.
    if (next.tryCount >= 0) return GiveUp(record, &line);
    // A report: the deferred line goes out before the report-dropped line.
    WriteMailLog(clock, m_settings.mailLog, line);
    return DropReport(record, "tries used up");
  }
  const bool written = settlement.tryLogText.empty() ? WriteTryFile(next, Files())
                                                     : WriteTryFile(next, settlement.tryLogText, clock, Files());
  // The stepped record is what SettleLeftOver later writes, so the retry keeps its new count and
  // time.
  if (!written) return Failed(next, settlement.event, errno);
  // The caller's record changes only once the new retry file is on disk.
  record = next;
  MailLogText line = Describe(settlement, settlement.event, record);
  if (settlement.withNextTry) line.Field("next_try", StampAsLocalIso(record.time).value_or(record.time));
  WriteMailLog(clock, m_settings.mailLog, line);
  return Done(record);
}

Settled MessageQueue::DropReport(TryRecord& record, std::string_view reason) {
  RemoveQueuedMessage(record.file, Files());
  WriteMailLog(*m_settings.clock, m_settings.mailLog,
               QueuedMessageEvent("report-dropped", record).Field("reason", reason));
  return Done(record);
}

Settled MessageQueue::GiveUp(TryRecord& record, const MailLogText* before) {
  // Kept because `record` becomes the report at the end.
  const TryRecord original = record;
  // The recipient line lands in the message's log, which WriteReturnMail reads into the report's
  // error block.
  AppendLog(record.file, std::string(kRcptToLogPrefix) + record.rcpt, Files());
  TryRecord report = record;
  report.tryCount = -1;
  // The report goes to the original sender, cut to kRcptWidth characters.
  report.rcpt = record.from.substr(0, kRcptWidth);
  report.from = "postmaster@" + m_settings.hostName;
  report.backup.clear();
  if (!ReturnToSender(report, true)) {
    // Written later with its tries used up: the next pass gives it up.
    TryRecord pending = original;
    // Raised to at least kGiveUpTryCount, so once SettleLeftOver writes this retry file the next
    // pass gives the message up instead of trying it again.
    pending.tryCount = std::max(pending.tryCount, kGiveUpTryCount);
    return Failed(pending, "gave-up", errno);
  }
  std::vector<MailLogText> lines;
  if (before) lines.push_back(*before);
  lines.push_back(QueuedMessageEvent("gave-up", original)
                      .Field("report_id", FileNameOf(report.file))
                      .Address("report_to", report.rcpt));
  WriteMailLog(*m_settings.clock, m_settings.mailLog, lines);
  // The message's backup goes, unless the message itself stands for its
  // report under that very name.
  if (!original.backup.empty() && original.backup != report.backup) Files().Remove(original.backup);
  record = report;
  Settled settled;
  // Only a report held in try_backup is handed back for an immediate attempt.
  if (!report.backup.empty()) settled.report = report;
  return settled;
}

bool MessageQueue::ReturnToSender(TryRecord& record, bool holdForAttempt) {
  Clock& clock = *m_settings.clock;
  const std::string message = record.file;
  std::optional<std::string> reportPath = WriteReturnMail(record, m_settings.sendFolder, clock, Files());
  TryRecord report = record;
  if (reportPath) report.file = *reportPath;  // else the message itself goes back
  // The report is due at once.
  report.time = NowStamp(clock).value_or(report.time);
  bool queued = false;
  // If try_backup cannot be made or the backup write fails, the report waits in s_spool instead.
  if (holdForAttempt && MakeFolders(BackupFolder())) {
    report.backup = BackupPathOf(report.file);
    queued = WriteTryBackup(report, Files());
  }
  if (!queued) {
    report.backup.clear();
    queued = WriteTryFile(report, Files());
  }
  if (!queued) {
    // Saved because the removal below may change errno, which the caller passes on to Failed.
    const int error = errno;
    if (reportPath) Files().Remove(*reportPath);
    errno = error;
    return false;
  }
  if (reportPath) {
    // Queued first, removed after: the original message, its log and retry file go only once the
    // report stands.
    RemoveQueuedMessage(message, Files());
  } else if (!report.backup.empty()) {
    Files().Remove(TryFilePath(message));  // the backup stands for it now
  }
  record = report;
  return true;
}

bool MessageQueue::RestoreBackups(std::size_t& left) {
  left = 0;
  const std::string backups = BackupFolder();
  if (!MakeFolders(backups)) return false;
  std::optional<std::vector<std::string>> names = RetryFileNames(backups);
  if (!names) return false;
  for (const std::string& name : *names) {
    const std::string backup = backups + "/" + name;
    // The message name is the part before the first dot: "X.try" gives "X".
    const std::string base = name.substr(0, name.find('.'));
    const std::string message = m_settings.sendFolder + "/" + base;
    // Only a backup whose message still exists is moved back; one whose message is gone skips to
    // the removal below.
    if (!base.empty() && PathExists(message) &&
        !MoveIfAbsent(backup, m_settings.sendFolder + "/" + base + kTryFileSuffix)) {
      // Cannot be put back now (a full disk): kept, and written once there
      // is room.
      const int error = errno;
      ++left;
      std::optional<TryRecord> kept = ReadTryFile(backup);
      // Only a backup that parses and names this very message is queued for SettleLeftOver; any
      // other is only reported on standard error and stays.
      if (kept && kept->file == message) {
        kept->backup = backup;
        Failed(*kept, "restore", error);
      } else {
        std::fprintf(stderr, "zelkomail: %s not put back: %s; it stays\n", backup.c_str(), std::strerror(error));
      }
      continue;
    }
    // Reached after a successful move, with a retry file already waiting, or when the message is
    // gone; an already moved backup counts as removed.
    Files().Remove(backup);
  }
  return true;
}

std::size_t MessageQueue::SettleLeftOver() {
  std::vector<TryRecord> records;
  {
    std::lock_guard lock(m_mutex);
    // Swapped out under the lock so the writes run without it; Failed may add new entries
    // meanwhile.
    records.swap(m_leftOver);
  }
  std::vector<TryRecord> still;
  for (TryRecord& record : records) {
    struct stat info {};
    // A missing backup means the retry file was put back or removed meanwhile; the entry is
    // dropped.
    if (::lstat(record.backup.c_str(), &info) != 0) continue;  // put back or removed meanwhile
    if (!WriteTryFile(record, Files())) {
      still.push_back(std::move(record));
      continue;
    }
    WriteMailLog(
        *m_settings.clock, m_settings.mailLog,
        QueuedMessageEvent("requeued", record).Field("next_try", StampAsLocalIso(record.time).value_or(record.time)));
    // The backup goes only after the retry file is written.
    Files().Remove(record.backup);
  }
  std::lock_guard lock(m_mutex);
  // Records still pending join any added meanwhile; the return counts both.
  m_leftOver.insert(m_leftOver.end(), std::make_move_iterator(still.begin()), std::make_move_iterator(still.end()));
  return m_leftOver.size();
}

std::size_t MessageQueue::LeftOver() const {
  std::lock_guard lock(m_mutex);
  return m_leftOver.size();
}

}  // namespace zelko::mail
