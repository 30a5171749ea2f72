// Non-delivery report: a message that cannot be delivered goes back to its
// sender as itself with three header lines replaced (From:, To:, Subject:)
// and an "Error log" block that holds the message's log.
//
// BuildReturnMail makes the report's bytes from the message's and the log's
// bytes (no I/O); MakeReturnMail is the file operation around it. It runs on
// the thread that owns the message at that moment (a connection thread while
// routing, a delivery thread after the last attempt) and takes no locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mailserver/queue/queue_files.h"
#include "mailserver/queue/try_file.h"
#include "platform/clock.h"

namespace zelko::mail {

inline constexpr const char* kReturnSubject = "Subject: Return Mail: Nondeliverable mail";

// The error-log block: three banner lines, every line of `log` (cut as
// ReadLine cuts them) followed by "\r\n", and the closing banner.
std::string ErrorLogBlock(std::string_view log);

// The report, every line ended by CR LF.
//
// Header (up to the first empty line): a line beginning with "From:", "To:"
// or "Subject:" (any case) becomes "From: <from>", "To: <rcpt>" or the fixed
// subject; "MIME-Version:" marks the message as MIME; in a MIME header, the
// first line holding "boundary=" gives the boundary marker: "--" and the
// rest of the line (a leading double quote skipped together with the line's
// last character). Every other line stays as it is. Each non-empty header
// line, as it stood, is added to the log as a problem line of its own text
// and "\r\n", so the block ends with the returned header.
//
// Where the block goes: without MIME right after the header; MIME with a
// boundary after the first delimiter line and that part's header; MIME
// without a boundary in front of the first non-empty body line; MIME with a
// boundary that no line matches nowhere.
//
// A line "." with no byte after it ends the message and is not copied; a "."
// line with bytes after it is copied like any other.
std::string BuildReturnMail(std::string_view message, std::string_view log, std::string_view from,
                            std::string_view rcpt);

// Turns the message named by record.file, with its log ("<file>.log"; a
// message without one has an empty error log), into
// a report in `sendFolder` under a fresh MakeStamp name of `clock` (created exclusively;
// a clash makes a new stamp) with record.from and record.rcpt in its header,
// flushed to disk. Then the message, its log and its retry file are removed
// and record.file names the report. The report gets no retry file here: the
// caller queues it.
//
// False, with nothing created or removed and the record unchanged, when the
// message or its (existing) log cannot be read or the report cannot be
// written.
bool MakeReturnMail(TryRecord& record, std::string_view sendFolder, Clock& clock);

// The two halves of MakeReturnMail, for callers that queue the report before
// the message goes, so that a crash in between leaves a message or a report
// but never neither:
//   auto report = WriteReturnMail(record, sendFolder, clock);  // report only
//   ... WriteTryFile({-1, now, from, rcpt, "", *report}) ...
//   RemoveQueuedMessage(record.file);
// WriteReturnMail gives the report's path, or nothing (and no file) when the
// message or log cannot be read or the report cannot be written.
std::optional<std::string> WriteReturnMail(const TryRecord& record, std::string_view sendFolder, Clock& clock,
                                           QueueFiles& files = RealQueueFiles());

// Removes a message of the spool with its log and its retry file; files that
// are not there (a log never made) are no error. The log goes first and the
// retry file last: a removal cut short leaves a retry file whose message is
// gone, which the scanner drops, never a message without its retry file.
// False when one of them could not be removed.
bool RemoveQueuedMessage(std::string_view messagePath, QueueFiles& files = RealQueueFiles());

}  // namespace zelko::mail
