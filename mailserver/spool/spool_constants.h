// The spool's folder names under the start folder, and who makes, renames
// and removes each of its files. Every write is whole-or-nothing (written
// unnamed or under a temporary name, flushed, then linked or renamed), so a
// crash leaves a file complete or absent.
//
// file                          made by                   renamed by                removed by
// ----------------------------- ------------------------- ------------------------- ---------------------------------
// tmp/<thread><unique>          reception (DATA)          -                         routing once it is done; reception
//   (the received message)                                                          when refused, failed or the client
//                                                                                   left; the connection when it ended
//                                                                                   before routing; the start (left
//                                                                                   over from an earlier run)
// s_spool/<stamp>               routing (remote copies,   -                         an attempt (delivered, given up,
//   (a queued message)          an unknown user's copy);                            report dropped); routing when the
//                               giving up (the report)                              message could not be kept; qzctl
//                                                                                   mail remove
// s_spool/<stamp>.try           routing (count 0, a       the scanner (copied to    as the message; the scanner after
//   (its retry file)            report -1); an attempt    try_backup, then removed) copying it to try_backup
//                               that ends (rewritten)     qzctl retry and remove
//                                                         (".<stamp>.retrying",
//                                                         ".<stamp>.removing")
// s_spool/<stamp>.log           its first line: a failed  -                         as the message (a message
//   (its problem log)           attempt, an unknown                                 delivered at its first attempt
//                               user's report, giving up                            never had one)
// s_spool/try_backup/<stamp>.try  the scanner, as it      the start (back to        the attempt at its end, whatever it
//   (a running attempt's)       starts an attempt; giving s_spool: the attempt was  did; the start
//                               up (the report's first    cut short)
//                               attempt)
// s_spool/.<stamp>.removing     qzctl mail remove         -                         qzctl; the start finishes it
// s_spool/.<stamp>.retrying     qzctl mail retry          qzctl, the start (back)   -
// <instance>/data/email/        routing (local delivery)  -                         routing when the message could not
//   <user>.<stamp>                                                                  be kept; then the web server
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
