// The queue: the one owner of a queued message's files.
//
// A message waiting in s_spool is its file "<stamp>", its retry file
// "<stamp>.try" and, once a line has been written, its log "<stamp>.log";
// while an attempt runs, the retry file stands in s_spool/try_backup
// instead (the backup). Everything that writes, renames or removes these
// files is here: the scanner takes a due entry into try_backup (Take), a
// delivery attempt or its watchdog settles what came of it (Settle), the
// start puts the backups of attempts cut short back (RestoreBackups), and
// a message that cannot be delivered goes back to its sender as a report
// (ReturnToSender, also routing's report for an unknown user).
//
// Settling writes before it removes: the new retry file (or the report's)
// is on disk before the backup goes, so a failure to write, a full disk
// say, leaves the backup, which the next start restores, and never a
// message that nobody will try again. Such a failure is logged
// ("settle-failed" in the mail log and a line on standard error); the log
// never says "deferred" without a retry file. The queue keeps the retry
// file it could not write and writes it at the scanner's next passes
// (SettleLeftOver) once there is room again, so the message keeps its next
// try without a restart. The tenth failure of a
// message gives it up at once (its report is made there), the fifth of a
// report drops it.
//
// The files of one message belong to one thread at a time (the one that
// took its retry file); only the list of retry files left to write is
// shared, under a lock. Failures are values.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailserver/queue/mail_log.h"
#include "mailserver/queue/queue_files.h"
#include "mailserver/queue/retry_schedule.h"
#include "mailserver/queue/try_file.h"
#include "platform/clock.h"

namespace zelko::mail {

inline constexpr std::string_view kRcptToLogPrefix = "RCPT TO : ";

struct QueueSettings {
  std::string sendFolder;  // s_spool
  std::string hostName;    // a report comes from "postmaster@<hostName>"
  std::string mailLog;     // the mail log (mail_log.h); empty: none
  RetrySchedule retry = RetrySchedule::Default();
  Clock* clock = &RealClock();  // names, dates and the retry times
  QueueFiles* files = nullptr;  // null: RealQueueFiles()
};

// A line of the mail log about a queued message: its spool name as id, the
// recipient, the sender and the attempts made so far (a report counts its
// own: -1 is none yet).
MailLogText QueuedMessageEvent(std::string_view event, const TryRecord& record);

// What came of an attempt, as the queue applies it.
struct Settlement {
  enum class Kind {
    PutBack,    // not due: the retry file back as it was
    Delivered,  // the message's files go
    Deferred,   // count stepped, due after its delay (the tenth failure gives up, a report's fifth drops it)
    Refused,    // refused for good: a message goes back to its sender, a report is dropped
    GiveUp,     // tries used up: back to the sender
    DropReport  // a report whose tries are used up
  };
  Kind kind = Kind::PutBack;
  std::vector<std::string> problems;  // lines for the message's own log, in order
  // Deferred and Refused: the time-stamped line that goes into the log with
  // the new retry file; "" none.
  std::string tryLogText;
  // Deferred: the mail log's event for the new retry file and whether its
  // line names the next try.
  std::string event = "deferred";
  bool withNextTry = true;
  // The mail log's line for `event` about the record as it stands once
  // settled (delivered, deferred); null: QueuedMessageEvent.
  std::function<MailLogText(std::string_view event, const TryRecord& record)> describe;
};

struct Settled {
  // False when a write failed: nothing was removed, the backup stays for the
  // next start, and the failure is in the mail log.
  bool durable = true;
  // The report that giving up made, held in try_backup (record.backup) for
  // an attempt now; nothing when there is none or it waits in s_spool.
  std::optional<TryRecord> report;
};

class MessageQueue {
 public:
  explicit MessageQueue(QueueSettings settings);
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  const QueueSettings& settings() const { return m_settings; }
  std::string BackupFolder() const;  // s_spool/try_backup
  // Where the retry file of the message at `messagePath` stands while an
  // attempt runs.
  std::string BackupPathOf(std::string_view messagePath) const;

  // Takes the due retry file `name` of s_spool (its bytes and record as
  // read) for an attempt: it moves into try_backup (a rename, replacing an
  // older backup; a durable copy where try_backup lies on another file
  // system). The record, its backup field set; nothing when the file was
  // taken meanwhile (qzctl holds it) or could not be moved. The caller
  // flushes try_backup before the attempt starts.
  std::optional<TryRecord> Take(const std::string& name, TryRecord record, std::string_view bytes);

  // Applies `settlement` to the message of `record` (record.backup: its
  // backup, or empty when its retry file stands in s_spool), writing first
  // and removing after; `record` changes as its files do (a report made by
  // giving up: the report).
  Settled Settle(TryRecord& record, const Settlement& settlement);

  // A message copy in s_spool (with its log) goes back to its sender:
  // `record` names it, from and rcpt already those of the report. Its
  // report is made and queued, with the message itself standing for it when
  // none can be made; held in try_backup when `holdForAttempt` (the caller
  // attempts it at once), else waiting in s_spool. The copy's files go once
  // the report is queued. False, with the copy left as it was, when nothing
  // could be queued.
  bool ReturnToSender(TryRecord& record, bool holdForAttempt);

  // The start, before the first scan: every backup whose message is still
  // in s_spool becomes its retry file again unless one waits already; a
  // backup whose message is gone is removed. A backup that cannot be put
  // back stays (and is logged). False when try_backup cannot be made or
  // read; `left` counts the backups that stay.
  bool RestoreBackups(std::size_t& left);

  // Writes the retry files that settling could not write (their backups
  // stand for them meanwhile), each then due as it was settled, and removes
  // their backups; one whose backup has gone (a restart put it back) is
  // forgotten. The number still left.
  std::size_t SettleLeftOver();
  std::size_t LeftOver() const;

 private:
  QueueFiles& Files() const;
  Settled GiveUp(TryRecord& record, const MailLogText* before = nullptr);
  Settled Defer(TryRecord& record, const Settlement& settlement);
  Settled DropReport(TryRecord& record, std::string_view reason);
  // Removes the backup of a settled record.
  Settled Done(const TryRecord& record);
  // A write that failed: logged; the backup stays, and `pending` (the retry
  // file that should stand) is written later.
  Settled Failed(const TryRecord& pending, std::string_view outcome, int error);
  MailLogText Describe(const Settlement& settlement, std::string_view event, const TryRecord& record) const;

  QueueSettings m_settings;
  mutable std::mutex m_mutex;
  std::vector<TryRecord> m_leftOver;  // retry files to write, each with its backup
};

}  // namespace zelko::mail
