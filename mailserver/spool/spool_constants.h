// The spool's folder names under the start folder, and who makes, renames
// and removes each of its files. The queue (mailserver/queue/, MessageQueue)
// is the one writer of a queued message's files: the retry file, its
// backup, its log and the report that returns it; routing, the delivery
// attempts, their watchdog and the scanner ask it. Every write is
// whole-or-nothing (written unnamed or under a temporary name, flushed,
// then linked or renamed), so a crash leaves a file complete or absent;
// a write that fails (a full disk) leaves the backup, never a message
// without a retry file.
//
// file                          made by                   renamed by                removed by
// ----------------------------- ------------------------- ------------------------- ---------------------------------
// tmp/<thread><unique>          reception (DATA; created  -                         routing once it is done; reception
//   (the received message)      new, never through a                                when refused, failed or the client
//                               link)                                               left; the connection when it ended
//                                                                                   before routing; the start (left
//                                                                                   over from an earlier run: only
//                                                                                   files of this name and user)
// s_spool/<stamp>               routing (remote copies,   -                         the queue (delivered, given up,
//   (a queued message)          an unknown user's copy);                            report dropped); routing when the
//                               the queue (the report of                            message could not be kept; qzctl
//                               a message given up)                                 mail remove
// s_spool/<stamp>.try           routing (count 0); the    the queue (taken into     the queue, with the message and
//   (its retry file)            queue (a report -1; an    try_backup for an         after taking it into try_backup
//                               attempt settled, written  attempt); qzctl retry
//                               before its backup goes)   and remove
//                                                         (".<stamp>.retrying",
//                                                         ".<stamp>.removing")
// s_spool/<stamp>.log           the queue, at its first   -                         the queue, as the message (a
//   (its problem log)           line (a failed attempt,                             message delivered at its first
//                               giving up); routing (an                             attempt never had one)
//                               unknown user's report)
// s_spool/try_backup/<stamp>.try  the queue: taking it    the queue at the start    the queue, once the attempt's
//   (a running attempt's)       for an attempt; giving    (back to s_spool: the     outcome is on disk (kept when it
//                               up (the report's first    attempt was cut short)    could not be written, and written
//                               attempt)                                            by a later pass)
// s_spool/.<stamp>.removing     qzctl mail remove         -                         qzctl; the start finishes it
// s_spool/.<stamp>.retrying     qzctl mail retry          qzctl, the start (back)   -
// <instance>/data/email/        routing (local delivery,  -                         routing when the message could not
//   <user>.<stamp>              a report to a local                                 be kept; then the web server
//                               sender)
// zelkomail.log[.N]             every thread (one line    rotation                  rotation
//                               a write)
//
// One attempt of a message runs at a time: the scanner starts none for a
// retry file whose earlier attempt still holds its backup.
#pragma once

namespace zelko::mail {

// Spool folders under the start folder.
inline constexpr const char* kReceiveFolderName = "tmp";
inline constexpr const char* kSendFolderName = "s_spool";
inline constexpr const char* kThirdSpoolFolderName = "r_spool";
inline constexpr const char* kRetryBackupFolderName = "try_backup";

}  // namespace zelko::mail
