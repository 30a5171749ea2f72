// Retry files and logs of the outbound spool.
//
// Every message in s_spool has two companions named by its path: "<path>.try",
// the message's place in the queue (try count, time of the last write,
// envelope sender, the one recipient, the message path), and "<path>.log",
// the problems met on the way, which becomes the error log of a
// non-delivery report. The log is made with its first line: a message
// delivered at its first attempt never has one, and every reader takes a
// missing log for an empty one (ReadLog).
//
// The format lives in the pure functions FormatTryFile / ParseTryFile /
// FormatLogEntry / FormatProblemLine (bytes in, bytes out); WriteTryFile,
// ReadTryFile and AppendLog are thin file wrappers over them.
//
// A retry file is replaced atomically and flushed to disk (temporary file,
// fsync, rename), so a crash leaves the old or the new record, never a torn
// one. Log lines are appended and flushed. The files of one message belong to
// one thread at a time (the thread that queues it, then the delivery attempt
// that took its retry file); nothing here locks.
//
// Failures are values: false / nothing. Nothing here logs or retries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mailserver/queue/queue_files.h"
#include "platform/clock.h"

namespace zelko::mail {

// Try counts: 0..9 attempts made for a message, -1..-4 for a non-delivery
// report; kGiveUpTryCount or more / kDropReportTryCount or less: used up.
inline constexpr std::int32_t kGiveUpTryCount = 10;
inline constexpr std::int32_t kDropReportTryCount = -5;

struct TryRecord {
  std::int32_t tryCount = 0;
  std::string time;    // NowStamp of the last write, 15 digits
  std::string from;    // envelope sender (MAIL FROM), up to 200 characters
  std::string rcpt;    // the one recipient (RCPT TO), up to 200 characters
  std::string backup;  // path of the retry file's copy in try_backup while an attempt runs; never written
  std::string file;    // full path of the message file in s_spool
};

// The attempts made so far: the count of a message, -count - 1 of a report.
inline int AttemptsMade(const TryRecord& record) {
  return record.tryCount < 0 ? -record.tryCount - 1 : record.tryCount;
}

inline constexpr const char* kTryFileSuffix = ".try";
inline constexpr const char* kLogFileSuffix = ".log";
// Marker in front of every problem line of a log (U+300B in code page 949).
inline constexpr std::string_view kProblemMarker = "\xA1\xB7";
inline constexpr std::size_t kRcptWidth = 200;

std::string TryFilePath(std::string_view messagePath);  // messagePath + ".try"
std::string LogFilePath(std::string_view messagePath);  // messagePath + ".log"

struct TryFileText {
  std::string bytes;  // "TRY_:%d\n" "TIME:%s\n" "FROM:%s\n" "RCPT:%s\n" "FILE:%s\n"
  bool complete;      // false: stopped before the first empty time, from or rcpt
};

// The retry file of a record. The lines stop in front of the first empty one
// of time, from and rcpt; such a text is never read back successfully.
TryFileText FormatTryFile(const TryRecord& record);

// True when no value holds a byte that ends or changes a line when read
// back (LF, CR, 0x04): such a value could add a key of its own choosing,
// for example a FILE line naming any file.
bool FitsTryFile(const TryRecord& record);

// Reads a retry file: lines as ReadLine cuts them; the first five characters
// of each line, in any case, pick the key ("TRY_:", "TIME:", "FROM:",
// "RCPT:", "FILE:"); other lines are ignored; a later line wins. TRY_ is
// read like atoi (blanks, sign, digits up to the first non-digit; clamped to
// 32 bits); rcpt is cut to 200 characters; other values stand as they are.
// Nothing when a key is missing or its (last) value is empty. The backup
// field stays empty.
std::optional<TryRecord> ParseTryFile(std::string_view bytes);

// "[%s] : %s\n": a time-stamped log line.
std::string FormatLogEntry(std::string_view stamp, std::string_view message);

// 0xA1 0xB7, the text, "\r\n"; empty for an empty text.
std::string FormatProblemLine(std::string_view text);

// Writes the record's retry file (replacing any older one; missing folders
// are created); when `message` is given and not empty, then appends
// "[NowStamp] : message\n" to the log (creating it), stamped by `clock`. A
// line that cannot be appended is lost, not the retry file, which keeps the
// message in the queue. False, with nothing written, when the record's file
// is empty, when a value does not fit (FitsTryFile), or when the retry file
// cannot be written (the old one then stays). False also for a record with
// an empty time, from or rcpt: its retry file is written incomplete, as
// FormatTryFile gives it.
// The queue (message_queue.h) is their one caller in the server.
bool WriteTryFile(const TryRecord& record, QueueFiles& files = RealQueueFiles());
bool WriteTryFile(const TryRecord& record, std::string_view message, Clock& clock,
                  QueueFiles& files = RealQueueFiles());

// Rewrites the record's retry file only while it is there (an atomic
// exchange, flushed to disk): false when it is gone, for example because
// the scanner has just taken it for an attempt, or when a value does not
// fit or a field is empty. The log is not touched.
bool RewriteTryFile(const TryRecord& record);

// The retry file of a message just queued, which may not exist yet: written
// whole under its name (as by WriteNewFile), nothing flushed; the caller
// makes the batch durable (RemoteCopies::Finish) before it says the message
// is safe. The message has no log until its first line. False, with
// nothing left behind, when the retry file exists or cannot be written, or
// as for WriteTryFile.
bool WriteNewTryFile(const TryRecord& record);

// Writes the record's retry file at record.backup (in try_backup) instead of
// beside the message: the record of an attempt that runs now, which the
// scanner must not start a second time; after a crash the next start puts
// it back into the queue. False, with nothing written, as for WriteTryFile
// or when record.backup is empty.
bool WriteTryBackup(const TryRecord& record, QueueFiles& files = RealQueueFiles());

// The record of a retry file; nothing when the path is empty, the file
// cannot be read, or ParseTryFile refuses it.
std::optional<TryRecord> ReadTryFile(std::string_view path);

// Appends a problem line (FormatProblemLine) to "<messagePath>.log",
// creating the log (and missing folders). An empty path or text does
// nothing. False when the line could not be written.
bool AppendLog(std::string_view messagePath, std::string_view text, QueueFiles& files = RealQueueFiles());

// The bytes of the message's log: empty when it has none (no line has been
// written yet); nothing when it is there but cannot be read.
std::optional<std::string> ReadLog(std::string_view messagePath);

}  // namespace zelko::mail
