// Reading and choosing the mail log's lines; see mail_log_reader.h.
#include "mailserver/control/mail_log_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "mailserver/spool/spool_io.h"

namespace zelko::mail {
namespace {

void SplitLines(std::string_view bytes, std::vector<std::string>& lines) {
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find('\n', start)) != std::string_view::npos; start = end + 1)
    lines.emplace_back(bytes.substr(start, end - start));
  if (start < bytes.size()) lines.emplace_back(bytes.substr(start));
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Where the value of ` key=` begins; npos when absent. Quoted values are
// stepped over, so a reply that holds " id=" is never read as a field.
std::size_t ValueStart(std::string_view line, std::string_view key) {
  bool quoted = false;
  for (std::size_t at = 0; at < line.size(); ++at) {
    char c = line[at];
    if (quoted) {
      if (c == '\\')
        ++at;
      else if (c == '"')
        quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == ' ' && line.substr(at + 1, key.size()) == key && line.substr(at + 1 + key.size(), 1) == "=") {
      return at + 2 + key.size();
    }
  }
  return std::string_view::npos;
}

// The event word: after the date, the time and the zone.
std::string_view EventOf(std::string_view line) {
  std::size_t at = 0;
  for (int blank = 0; blank < 3 && at != std::string_view::npos; ++blank) {
    at = line.find(' ', at);
    if (at != std::string_view::npos) ++at;
  }
  if (at == std::string_view::npos) return {};
  return line.substr(at, line.find(' ', at) - at);
}

constexpr std::string_view kReceivedEvent = "received";

}  // namespace

std::vector<std::string> ReadMailLogLines(const std::string& logPath, int keptFiles) {
  std::vector<std::string> lines;
  for (int number = keptFiles; number >= 0; --number) {
    std::optional<std::string> bytes = ReadWholeFile(number == 0 ? logPath : RotatedMailLogPath(logPath, number));
    if (bytes) SplitLines(*bytes, lines);
  }
  return lines;
}

std::string FieldOf(std::string_view line, std::string_view key) {
  std::size_t at = ValueStart(line, key);
  if (at == std::string_view::npos) return {};
  std::string value;
  if (at < line.size() && line[at] == '"') {
    for (++at; at < line.size() && line[at] != '"'; ++at) {
      if (line[at] == '\\' && at + 1 < line.size() && line[at + 1] == '"') ++at;
      value += line[at];
    }
    return value;
  }
  std::size_t end = line.find(' ', at);
  return std::string(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

MailLogIds IdsOf(std::string_view line) {
  MailLogIds ids{FieldOf(line, "id"), {}};
  for (std::string_view key : {"queue_id", "report_id"}) {
    std::string made = FieldOf(line, key);
    if (!made.empty()) ids.made.push_back(std::move(made));
  }
  return ids;
}

MailLogFilter::MailLogFilter(std::string query) : m_query(std::move(query)) {
  if (ByAddress()) {
    m_address = "<" + Lower(m_query) + ">";
  } else if (!m_query.empty()) {
    m_ids.insert(m_query);
  }
}

void MailLogFilter::Prepare(const std::vector<std::string>& lines) {
  if (m_query.empty() || ByAddress()) return;
  // Walk up from the queried id: each id that made one of ours is an
  // ancestor; repeat until no new one appears (a report of a copy of a
  // received message is two steps up).
  std::map<std::string, std::string> parent;
  for (const std::string& line : lines) {
    MailLogIds ids = IdsOf(line);
    for (const std::string& made : ids.made)
      if (!ids.id.empty()) parent.emplace(made, ids.id);
  }
  for (auto it = parent.find(m_query); it != parent.end() && !m_ancestors.count(it->second);
       it = parent.find(it->second)) {
    m_ancestors.insert(it->second);
    if (parent.count(it->second)) m_copies.insert(it->second);
  }
}

bool MailLogFilter::Matches(std::string_view line) {
  if (m_query.empty()) return true;
  MailLogIds ids = IdsOf(line);
  bool ours = !ids.id.empty() && m_ids.count(ids.id) > 0;
  bool shown = ours;
  if (ByAddress()) {
    shown = shown || Lower(line).find(m_address) != std::string::npos;
  } else if (!ours && m_ancestors.count(ids.id)) {
    // Of a received message, its reception and the line that made ours, not
    // what became of its other recipients; of a queued copy (one recipient)
    // everything.
    return m_copies.count(ids.id) > 0 || EventOf(line) == kReceivedEvent ||
           std::any_of(ids.made.begin(), ids.made.end(),
                       [&](const std::string& made) { return m_ids.count(made) > 0 || m_ancestors.count(made) > 0; });
  }
  if (shown)
    for (const std::string& made : ids.made) m_ids.insert(made);
  return shown;
}

std::string LastLineAbout(const std::vector<std::string>& lines, std::string_view id) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    MailLogIds ids = IdsOf(*it);
    if (ids.id == id || std::find(ids.made.begin(), ids.made.end(), id) != ids.made.end()) return *it;
  }
  return {};
}

MailLogFollower::MailLogFollower(std::string logPath, bool fromStart) : m_path(std::move(logPath)) {
  m_fd.Reset(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (m_fd.valid() && ::fstat(m_fd.get(), &info) == 0) {
    m_inode = info.st_ino;
    if (!fromStart) ::lseek(m_fd.get(), 0, SEEK_END);
  }
}

void MailLogFollower::ReadFrom(int fd, std::vector<std::string>& lines) {
  char buffer[65536];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
    m_partial.append(buffer, static_cast<std::size_t>(got));
    std::size_t end = m_partial.rfind('\n');
    if (end == std::string::npos) continue;
    SplitLines(std::string_view(m_partial).substr(0, end + 1), lines);
    m_partial.erase(0, end + 1);
  }
}

std::vector<std::string> MailLogFollower::Poll() {
  std::vector<std::string> lines;
  if (m_fd.valid()) ReadFrom(m_fd.get(), lines);
  struct stat named {};
  if (::stat(m_path.c_str(), &named) != 0 || (m_fd.valid() && named.st_ino == m_inode)) return lines;
  // Rotated (or made for the first time): the new file from its start.
  m_fd.Reset(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC));
  m_inode = named.st_ino;
  m_partial.clear();
  if (m_fd.valid()) ReadFrom(m_fd.get(), lines);
  return lines;
}

}  // namespace zelko::mail
