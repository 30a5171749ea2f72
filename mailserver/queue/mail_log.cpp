// The mail log's line format, writer and rotation; see mail_log.h.
#include "mailserver/queue/mail_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "mailserver/text/stamps.h"
#include "platform/clock.h"

namespace zelko::mail {
namespace {

// True for an empty value and for one holding a blank or a quote; tabs and other control bytes
// need no quotes because EscapeLogValue turns them into \xNN.
bool NeedsQuotes(std::string_view value) {
  return value.empty() || value.find_first_of(" \"") != std::string_view::npos;
}

// Escaping runs first and the quote backslash is added after it, so that backslash is not doubled:
// a"b\c becomes "a\"b\\c".
std::string Quoted(std::string_view value) {
  std::string text = "\"";
  for (char c : EscapeLogValue(value)) {
    if (c == '"') text += '\\';
    text += c;
  }
  return text + "\"";
}

// Guards only the path-to-writer map; appends run under each writer's own mutex, so writers of
// different paths never wait on each other.
std::mutex g_writersMutex;

// Writers live for the whole process (one per path, shared by every thread
// that logs), so they are never destroyed.
std::map<std::string, MailLogWriter*>& Writers() {
  static auto* writers = new std::map<std::string, MailLogWriter*>();
  return *writers;
}

MailLogWriter& WriterFor(const std::string& path) {
  std::lock_guard lock(g_writersMutex);
  // operator[] inserts a null entry for an unseen path, and the first caller creates the writer
  // under the lock, so each path gets exactly one writer.
  MailLogWriter*& writer = Writers()[path];
  if (writer == nullptr) writer = new MailLogWriter(path);
  return *writer;
}

}  // namespace

MailLogText::MailLogText(std::string_view event) : m_text(EscapeLogValue(event)) {}

MailLogText& MailLogText::Field(std::string_view key, std::string_view value) {
  m_text.append(" ").append(key).append("=");
  m_text += NeedsQuotes(value) ? Quoted(value) : EscapeLogValue(value);
  return *this;
}

MailLogText& MailLogText::Field(std::string_view key, long long value) { return Field(key, std::to_string(value)); }

MailLogText& MailLogText::Address(std::string_view key, std::string_view address) {
  m_text.append(" ").append(key).append("=<").append(EscapeLogValue(address)).append(">");
  return *this;
}

MailLogText& MailLogText::Reply(std::string_view key, std::string_view reply) {
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.remove_suffix(1);
  std::string joined;
  for (std::size_t at = 0; at < reply.size(); ++at) {
    // Only a CRLF pair joins lines, so "250-a\r\n250 b\r\n" becomes "250-a / 250 b"; a lone CR or
    // LF stays and Quoted escapes it as \x0d or \x0a.
    if (reply[at] == '\r' && at + 1 < reply.size() && reply[at + 1] == '\n') {
      joined += " / ";
      ++at;
    } else {
      joined += reply[at];
    }
  }
  m_text.append(" ").append(key).append("=").append(Quoted(joined));
  return *this;
}

std::string RotatedMailLogPath(std::string_view path, int number) {
  return std::string(path) + "." + std::to_string(number);
}

std::string FormatMailLogLine(const std::tm& local, std::string_view text) {
  // tm_gmtoff is in seconds east of UTC; the sign is printed apart and labs splits minutes into
  // hours and minutes, so -5400 s gives -90 minutes and "-0130".
  long offset = local.tm_gmtoff / 60;
  char date[128];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d %c%02ld%02ld ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+',
                std::labs(offset) / 60, std::labs(offset) % 60);
  std::string line = date;
  line.append(text).append("\n");
  return line;
}

std::string FormatLocalIso(const std::tm& local) {
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

std::optional<std::string> StampAsLocalIso(std::string_view stamp) {
  std::optional<std::tm> local = ParseStamp(stamp);
  if (!local) return std::nullopt;
  return FormatLocalIso(*local);
}

std::string EscapeLogValue(std::string_view value) {
  std::string text;
  text.reserve(value.size());
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      text += escaped;
    } else if (c == '\\') {
      text += "\\\\";
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

MailLogWriter::MailLogWriter(std::string path, MailLogLimits limits) : m_path(std::move(path)), m_limits(limits) {}

bool MailLogWriter::OpenLocked() {
  m_fd.Reset(::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  return m_fd.valid();
}

void MailLogWriter::RotateLocked() {
  // Shifting runs from the highest number down so no copy is renamed over before it moves: with
  // five kept, .4 replaces .5 (the oldest goes), then .3 becomes .4, and so on, and finally the
  // current file becomes .1. Failed renames are ignored, and a failed reopen leaves m_fd invalid
  // for Append to see.
  for (int number = m_limits.keptFiles - 1; number >= 1; --number)
    ::rename(RotatedMailLogPath(m_path, number).c_str(), RotatedMailLogPath(m_path, number + 1).c_str());
  if (m_limits.keptFiles > 0)
    ::rename(m_path.c_str(), RotatedMailLogPath(m_path, 1).c_str());
  else
    ::unlink(m_path.c_str());
  OpenLocked();
}

bool MailLogWriter::Append(std::string_view line) {
  std::lock_guard lock(m_mutex);
  // The file at the path may have been moved or removed behind this writer
  // (by hand, or by a test): a write goes to whatever the path names now.
  struct stat named {};
  struct stat current {};
  // The file is the same only when an open descriptor exists and the path's inode and device match
  // it; otherwise the path is reopened and created if missing.
  bool same = m_fd.valid() && ::stat(m_path.c_str(), &named) == 0 && ::fstat(m_fd.get(), &current) == 0 &&
              named.st_ino == current.st_ino && named.st_dev == current.st_dev;
  if (!same && !OpenLocked()) return false;
  // After a reopen, `current` must describe the new descriptor, since the size check below relies
  // on it.
  if (!same && ::fstat(m_fd.get(), &current) != 0) return false;
  // An empty file is never rotated, so a line larger than maxBytes still lands in a fresh file
  // instead of rotating on every write.
  if (current.st_size > 0 && static_cast<std::uint64_t>(current.st_size) + line.size() > m_limits.maxBytes) {
    RotateLocked();
    if (!m_fd.valid() || ::fstat(m_fd.get(), &current) != 0) return false;
  }
  ssize_t written = ::write(m_fd.get(), line.data(), line.size());
  if (written == static_cast<ssize_t>(line.size())) return true;
  // A full disk took part of the line: take the part back, unless another
  // writer appended behind it meanwhile.
  struct stat after {};
  // The part is taken back only when the file grew by exactly what this write put in; if another
  // process appended meanwhile, truncating would cut its lines.
  if (written > 0 && ::fstat(m_fd.get(), &after) == 0 && after.st_size == current.st_size + written) {
    int truncated = ::ftruncate(m_fd.get(), current.st_size);
    (void)truncated;  // nothing more can be done about it
  }
  return false;
}

void WriteMailLog(Clock& clock, const std::string& logPath, const MailLogText& event) {
  WriteMailLog(clock, logPath, std::span(&event, 1));
}

void WriteMailLog(Clock& clock, const std::string& logPath, std::span<const MailLogText> events) {
  if (logPath.empty() || events.empty()) return;
  std::optional<std::time_t> now = clock.Now();
  // Without a current time or a local time the events are dropped, as with any failed write.
  std::optional<std::tm> local = now ? clock.LocalTime(*now) : std::nullopt;
  if (!local) return;
  try {
    std::string lines;
    // Every event gets the same date and all lines go out in one Append, so they are written or
    // dropped together.
    for (const MailLogText& event : events) lines += FormatMailLogLine(*local, event.text());
    WriterFor(logPath).Append(lines);
  } catch (const std::bad_alloc&) {
    // Without memory the lines are dropped; the mail goes on.
  }
}

}  // namespace zelko::mail
