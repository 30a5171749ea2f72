// Non-delivery report builder; see return_mail.h.
#include "mailserver/queue/return_mail.h"

#include <unistd.h>

#include <cctype>
#include <optional>

#include "mailserver/spool/spool_files.h"
#include "mailserver/spool/spool_io.h"
#include "mailserver/text/line_cursor.h"
#include "mailserver/text/stamps.h"

namespace zelko::mail {
namespace {

constexpr std::string_view kBanner = "###############################################";
constexpr std::string_view kBoundaryKey = "boundary=";

// Case folding goes through unsigned char, since tolower on a negative char value is undefined.
bool StartsWithNoCase(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

std::optional<std::string> BoundaryOf(std::string_view line) {
  // The key is searched case-sensitively anywhere in the line.
  std::size_t at = line.find(kBoundaryKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kBoundaryKey.size());
  // A quoted value loses its first and its last character: boundary="abc" gives "--abc", as
  // unquoted boundary=abc does.
  if (!rest.empty() && rest.front() == '"') {
    rest.remove_prefix(1);
    if (!rest.empty()) rest.remove_suffix(1);
  }
  // Prefixed with "--", the form a delimiter line takes in the body.
  return "--" + std::string(rest);
}

class ReportWriter {
 public:
  ReportWriter(std::string_view message, std::string_view from, std::string_view rcpt)
      : m_lines(message), m_from(from), m_rcpt(rcpt) {}

  // The header pass; returns the problem lines to add to the log.
  std::string CopyHeader() {
    // Collects each original header line, before From, To and Subject are rewritten, as a problem
    // line for the error block.
    std::string added;
    while (auto line = NextLine()) {
      if (line->empty()) {
        // The empty line ending the header is copied too; the body follows.
        m_out += "\r\n";
        return added;
      }
      WriteHeaderLine(*line);
      // A lone "." inside the header is copied into the report but kept out of the block.
      if (*line != ".") added += FormatProblemLine(*line + "\r\n");
    }
    return added;
  }

  void CopyBody(const std::string& block) {
    if (m_ended) return;
    // Without MIME the error block opens the body, before its first line.
    if (!m_mime) m_out += block;
    while (auto line = NextLine()) {
      if (line->empty() || !m_mime) {
        Write(*line);
      } else if (!m_boundary) {
        m_out += block;
        Write(*line);
        m_mime = false;
      } else {
        Write(*line);
        // With a boundary, the block opens the body of the first part, after its delimiter and
        // part header; if no line equals the boundary, no block is added.
        if (*line == *m_boundary && CopyPartHeader()) {
          m_out += block;
          m_mime = false;
        }
      }
    }
  }

  // When the header is all there is, a message without MIME still gets its
  // block after it.
  void FinishHeaderOnly(const std::string& block) {
    // A MIME message that ends after its header gets no block.
    if (m_ended && !m_mime) m_out += block;
  }

  bool ended() const { return m_ended; }
  std::string Take() { return std::move(m_out); }

 private:
  // The next line, or nothing at the end of the message or at a final ".".
  std::optional<std::string> NextLine() {
    if (m_ended) return std::nullopt;
    auto line = m_lines.Next();
    // A "." ends the copy only as the very last line; one inside the message is copied.
    if (!line || (*line == "." && m_lines.AtEnd())) {
      m_ended = true;
      return std::nullopt;
    }
    return line;
  }

  void Write(std::string_view line) { m_out.append(line).append("\r\n"); }

  void WriteHeaderLine(const std::string& line) {
    if (StartsWithNoCase(line, "From:")) {
      Write("From: " + m_from);
    } else if (StartsWithNoCase(line, "To:")) {
      Write("To: " + m_rcpt);
    } else if (StartsWithNoCase(line, "Subject:")) {
      Write(kReturnSubject);
    } else if (StartsWithNoCase(line, "MIME-Version:")) {
      m_mime = true;
      Write(line);
    } else {
      // Only the first boundary found after MIME-Version counts; header lines before it are not
      // searched.
      if (m_mime && !m_boundary) m_boundary = BoundaryOf(line);
      Write(line);
    }
  }

  // The first part's header up to its empty line; false when the message
  // ends before it.
  bool CopyPartHeader() {
    while (auto line = NextLine()) {
      Write(*line);
      if (line->empty()) return true;
    }
    return false;
  }

  LineCursor m_lines;
  std::string m_from;
  std::string m_rcpt;
  std::string m_out;
  bool m_mime = false;
  bool m_ended = false;
  std::optional<std::string> m_boundary;
};

}  // namespace

// Wrapped in <pre> between banner lines, each log line ending in CRLF.
std::string ErrorLogBlock(std::string_view log) {
  std::string block = "<pre>";
  block.append(kBanner).append("\r\n# Error log\r\n").append(kBanner).append("\r\n\r\n");
  LineCursor lines(log);
  while (auto line = lines.Next()) block.append(*line).append("\r\n");
  block.append(kBanner).append("</pre>\r\n\r\n");
  return block;
}

std::string BuildReturnMail(std::string_view message, std::string_view log, std::string_view from,
                            std::string_view rcpt) {
  ReportWriter writer(message, from, rcpt);
  std::string added = writer.CopyHeader();
  // The log as read, then the header lines CopyHeader collected.
  std::string block = ErrorLogBlock(std::string(log) + added);
  // A message that ended inside its header gets the block only through FinishHeaderOnly.
  if (writer.ended())
    writer.FinishHeaderOnly(block);
  else
    writer.CopyBody(block);
  return writer.Take();
}

std::optional<std::string> WriteReturnMail(const TryRecord& record, std::string_view sendFolder, Clock& clock,
                                           QueueFiles& files) {
  auto message = ReadWholeFile(record.file);
  // An unreadable message or log gives nothing and writes no file.
  if (!message) return std::nullopt;
  auto log = ReadLog(record.file);  // none yet: an empty block
  if (!log) return std::nullopt;
  // The report is a new file in sendFolder, named from a fresh clock stamp under the first free
  // name.
  return files.WriteNew(
      std::string(sendFolder), [&clock] { return MakeStamp(clock); },
      BuildReturnMail(*message, *log, record.from, record.rcpt));
}

bool RemoveQueuedMessage(std::string_view messagePath, QueueFiles& files) {
  std::string native(messagePath);
  ToNativeSeparators(native);
  bool removed = true;
  // Log, message, then retry file; each removal is tried even after one failed, since Remove runs
  // before the && test.
  for (const std::string& path : {LogFilePath(native), native, TryFilePath(native)})
    removed = files.Remove(path) && removed;
  // True only when all three removals succeeded; a missing file counts as removed.
  return removed;
}

bool MakeReturnMail(TryRecord& record, std::string_view sendFolder, Clock& clock) {
  auto report = WriteReturnMail(record, sendFolder, clock);
  if (!report) return false;
  // The removal result is not checked; record.file then names the report.
  RemoveQueuedMessage(record.file);
  record.file = *report;
  return true;
}

}  // namespace zelko::mail
