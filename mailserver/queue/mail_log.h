// The mail log: "zelkomail.log" in the server's start folder, one line per
// event of the server (a client's HELO with its address, a refused command, a
// received message, each local delivery and queued copy, each delivery
// attempt with its exchanger and deciding reply, the next try, a give-up and
// its report, a dropped report), for the operator to read with
// `qzctl mail log` or any grep.
//
// A line is "YYYY-MM-DD HH:MM:SS +ZZZZ <event> key=value ...\n" in local
// time. Values that may hold blanks are quoted ("..."); control bytes of
// any value are written as \xNN, so a peer's reply can never start a line of
// its own. The message's id is the value of `id=` (its received-file name
// while it is routed, its spool name while it is queued); `queue_id=` and
// `report_id=` name the copy or report a line makes. Addresses stand in
// angle brackets: `from=<a@b>`, `to=<c@d>`.
//
// Writing: any thread of the process may call WriteMailLog at any time.
// Each line goes to the file in one write() under the writer's lock, so
// lines of many threads (and of qzctl appending in another process) never
// mix. The log is the operator's aid, not the mail's record: a line that
// cannot be written (full disk, missing folder) is dropped at once, nothing
// waits or retries, and the line is never left half written. The file is
// rotated by size: before a line would take it past the limit it becomes
// "zelkomail.log.1", the older ones move up one number, the oldest beyond
// the kept number goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace zelko::mail {

inline constexpr std::uint64_t kMailLogMaxBytes = 10 * 1024 * 1024;
inline constexpr int kMailLogKeptFiles = 5;

struct MailLogLimits {
  std::uint64_t maxBytes = kMailLogMaxBytes;
  int keptFiles = kMailLogKeptFiles;
};

// One event's text, built field by field: MailLogText("received").Id(id)
// .Address("from", sender).Field("size", "123").
class MailLogText {
 public:
  explicit MailLogText(std::string_view event);
  MailLogText& Id(std::string_view id) { return Field("id", id); }
  // key=value; the value is quoted when it holds a blank, a quote or is
  // empty, and its control bytes are escaped.
  MailLogText& Field(std::string_view key, std::string_view value);
  MailLogText& Field(std::string_view key, long long value);
  // key=<address>.
  MailLogText& Address(std::string_view key, std::string_view address);
  // A server's reply as the log keeps it: its line ends taken off, the
  // lines of a multi-line reply joined by " / ", always quoted.
  MailLogText& Reply(std::string_view key, std::string_view reply);
  const std::string& text() const { return m_text; }

 private:
  std::string m_text;
};

// "<path>/zelkomail.log" files: the current one and its rotated copies.
inline constexpr const char* kMailLogName = "zelkomail.log";
std::string RotatedMailLogPath(std::string_view path, int number);  // path + "." + number

// "2026-12-14 05:01:02 +0000 " + text + "\n".
std::string FormatMailLogLine(const std::tm& local, std::string_view text);

// "2026-12-14T05:01:02" (ISO 8601, local time, no zone), as the log writes
// the next try time.
std::string FormatLocalIso(const std::tm& local);
// The local time a NowStamp text stands for (ParseStamp), written so;
// nothing for a text of another shape.
std::optional<std::string> StampAsLocalIso(std::string_view stamp);

// Escapes what may not stand in a log value: control bytes (and 0x7f) become
// "\xNN", a backslash "\\".
std::string EscapeLogValue(std::string_view value);

// Appends lines to one log file, rotating it; see above. Thread-safe.
class MailLogWriter {
 public:
  explicit MailLogWriter(std::string path, MailLogLimits limits = {});
  MailLogWriter(const MailLogWriter&) = delete;
  MailLogWriter& operator=(const MailLogWriter&) = delete;

  // Writes whole lines (the text must end in "\n") in one write; false when
  // they were dropped.
  bool Append(std::string_view line);

 private:
  bool OpenLocked();
  void RotateLocked();

  std::mutex m_mutex;
  const std::string m_path;
  const MailLogLimits m_limits;
  UniqueFd m_fd;
};

// Writes the event, dated by the clock's now, to the log at `logPath`; the
// process keeps one writer per path. An empty path writes nothing (a server
// or test without a log).
void WriteMailLog(Clock& clock, const std::string& logPath, const MailLogText& event);
// The events of one moment (a message's copies, say) in one write, dated
// alike; dropped together when the write fails.
void WriteMailLog(Clock& clock, const std::string& logPath, std::span<const MailLogText> events);

}  // namespace zelko::mail
