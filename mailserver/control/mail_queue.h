// The operator's hold on the outbound queue, for qzctl and the window: what
// is queued, make a message due now, remove a message. Works on the spool
// folders of a start folder, also while the server runs there. `clock`
// says what "now" is and dates the mail log's lines.
//
// The queue is the retry files: "<spool name>.try" in s_spool is a message
// waiting for its time; the same name in s_spool/try_backup is a message
// whose attempt runs now (the scanner moves the retry file there while it
// runs). Nothing here locks; every step against the scanner is one atomic
// rename:
//   - retry renames the retry file away under a hidden name, rewrites its
//     time to now and renames it back unless a newer one stands there (an
//     attempt that ended meanwhile): the scanner cannot take it in between,
//     and no older try count is ever written back; when the scanner has
//     just taken the file, an attempt runs and nothing changes;
//   - remove first renames the retry file away under a hidden name, so the
//     scanner can no longer start the message (it drops a copy it was
//     taking at that moment); if an attempt still runs (its backup is in
//     try_backup), the retry file goes back and nothing is removed;
//     otherwise the message, its log (when it has one: a log is made with
//     its first line) and then the retry file go.
// A queue id from the command line names a file: only plain spool names are
// taken (IsQueueId).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailserver/context/mail_context.h"
#include "platform/clock.h"

namespace zelko::mail {

struct QueuedMessage {
  std::string id;  // spool name
  std::string sender;
  std::string recipient;
  std::int64_t size = -1;  // bytes of the message file; -1 when it cannot be read
  int tries = 0;           // attempts made so far
  bool report = false;     // a non-delivery report, not a message
  bool running = false;    // an attempt runs now
  bool due = false;        // its time has come ("now")
  std::string nextTry;     // ISO 8601 local time of the next try ("" when unreadable)
  std::string lastLog;     // the last line about it in the mail log, else of its own log ("" without either)
};

// True for a name that can only be a message in s_spool: letters, digits,
// ".", "-", "_", not beginning with "." and not ending in ".try" or ".log".
bool IsQueueId(std::string_view id);

// Every queued message, by id. `mailLogLines` are the mail log's lines
// (ReadMailLogLines), for the last line of each.
std::vector<QueuedMessage> ListQueue(const SpoolFolders& folders, const std::vector<std::string>& mailLogLines,
                                     Clock& clock);

enum class QueueActionResult { Done, NotQueued, AttemptRunning, BadId, Failed };

// A removal or a retry that stopped after its first rename (a crash of
// qzctl) leaves ".ID.removing" or ".ID.retrying": the server finishes each
// removal at its start, before its sender runs, as the operator asked, and
// puts each held retry file back. Returns how many.
int FinishInterruptedActions(const SpoolFolders& folders, Clock& clock);

// Makes the message due now (its retry file's time rewritten; nothing else
// changes) and says so in the mail log.
QueueActionResult RetryNow(const SpoolFolders& folders, std::string_view id, Clock& clock);

// Removes the message with its retry file and log, unless an attempt runs;
// says so in the mail log.
QueueActionResult RemoveFromQueue(const SpoolFolders& folders, std::string_view id, Clock& clock);

// "now" or "2026-12-14 05:06:05" for a listing.
std::string NextTryText(const QueuedMessage& message);
// "3", or "0 (report)" for a report.
std::string TriesText(const QueuedMessage& message);
// The size in bytes, "?" when it could not be read.
std::string SizeText(const QueuedMessage& message);

}  // namespace zelko::mail
