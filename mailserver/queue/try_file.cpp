// Retry-file format and its file wrappers; see try_file.h.
#include "mailserver/queue/try_file.h"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <utility>

#include "mailserver/spool/spool_files.h"
#include "mailserver/spool/spool_io.h"
#include "mailserver/text/line_cursor.h"
#include "mailserver/text/stamps.h"
#include "platform/decimal.h"

namespace zelko::mail {
namespace {

// The enum's order matches kKeys, so a Key indexes both kKeys and the values array of
// ParseTryFile.
enum Key { kTry, kTime, kFrom, kRcpt, kFile, kKeyCount };
constexpr std::array<std::string_view, kKeyCount> kKeys = {"TRY_:", "TIME:", "FROM:", "RCPT:", "FILE:"};

// Upper-cases the first five bytes and compares them with the keys, so "rcpt:" picks kRcpt. A line
// shorter than five bytes never matches.
std::optional<Key> KeyOf(std::string_view line) {
  if (line.size() < 5) return std::nullopt;
  for (int key = 0; key < kKeyCount; ++key) {
    bool same = true;
    for (std::size_t i = 0; i < 5 && same; ++i)
      same = std::toupper(static_cast<unsigned char>(line[i])) == kKeys[key][i];
    if (same) return static_cast<Key>(key);
  }
  return std::nullopt;
}

}  // namespace

std::string TryFilePath(std::string_view messagePath) { return std::string(messagePath) + kTryFileSuffix; }
std::string LogFilePath(std::string_view messagePath) { return std::string(messagePath) + kLogFileSuffix; }

TryFileText FormatTryFile(const TryRecord& record) {
  TryFileText text{"TRY_:" + std::to_string(record.tryCount) + "\n", false};
  // Stops at the first empty value with complete still false. For example, an empty from gives
  // only "TRY_:0\nTIME:<stamp>\n", which ParseTryFile refuses.
  for (auto [key, value] : {std::pair{kTime, &record.time}, {kFrom, &record.from}, {kRcpt, &record.rcpt}}) {
    if (value->empty()) return text;
    text.bytes.append(kKeys[key]).append(*value).append("\n");
  }
  text.bytes.append(kKeys[kFile]).append(record.file).append("\n");
  text.complete = true;
  return text;
}

bool FitsTryFile(const TryRecord& record) {
  // The file path is checked too, though FormatTryFile writes it without a check.
  for (const std::string* value : {&record.time, &record.from, &record.rcpt, &record.file})
    if (value->find_first_of("\n\r\x04") != std::string::npos) return false;
  return true;
}

std::optional<TryRecord> ParseTryFile(std::string_view bytes) {
  std::array<std::optional<std::string>, kKeyCount> values;
  LineCursor lines(bytes);
  while (auto line = lines.Next()) {
    // A later line with the same key overwrites the earlier value. The value is everything after
    // the five key bytes.
    if (auto key = KeyOf(*line)) values[*key] = line->substr(5);
  }
  // One missing or empty key refuses the whole file.
  for (const auto& value : values)
    if (!value || value->empty()) return std::nullopt;
  TryRecord record;
  record.tryCount = LeadingInteger(*values[kTry]);
  record.time = std::move(*values[kTime]);
  record.from = std::move(*values[kFrom]);
  record.rcpt = values[kRcpt]->substr(0, kRcptWidth);
  record.file = std::move(*values[kFile]);
  return record;
}

std::string FormatLogEntry(std::string_view stamp, std::string_view message) {
  std::string line = "[";
  line.append(stamp).append("] : ").append(message).append("\n");
  return line;
}

std::string FormatProblemLine(std::string_view text) {
  if (text.empty()) return {};
  std::string line(kProblemMarker);
  line.append(text).append("\r\n");
  return line;
}

bool WriteTryFile(const TryRecord& record, QueueFiles& files) {
  if (record.file.empty() || !FitsTryFile(record)) return false;
  TryFileText text = FormatTryFile(record);
  // Replace runs before `complete` is checked, so an incomplete text is still written, and false
  // is returned afterwards.
  return files.Replace(TryFilePath(record.file), text.bytes) && text.complete;
}

bool WriteTryFile(const TryRecord& record, std::string_view message, Clock& clock, QueueFiles& files) {
  if (!WriteTryFile(record, files)) return false;
  // The append's result is ignored: once the retry file stands, the call counts as done and only
  // the log line is lost. A failed stamp gives "[] : message".
  if (!message.empty()) files.Append(LogFilePath(record.file), FormatLogEntry(NowStamp(clock).value_or(""), message));
  return true;
}

bool RewriteTryFile(const TryRecord& record) {
  if (record.file.empty() || !FitsTryFile(record)) return false;
  TryFileText text = FormatTryFile(record);
  // Unlike WriteTryFile, an incomplete text is never written. ReplaceExistingFile fails when the
  // retry file is gone.
  return text.complete && ReplaceExistingFile(TryFilePath(record.file), text.bytes);
}

bool WriteNewTryFile(const TryRecord& record) {
  if (record.file.empty() || !FitsTryFile(record)) return false;
  TryFileText text = FormatTryFile(record);
  if (!text.complete) return false;
  std::string tryPath = TryFilePath(record.file);
  // Splits the path at its last slash. For example, "/spool/x.try" gives "/spool" and "x.try", and
  // "x.try" gives "." and "x.try".
  std::size_t slash = tryPath.rfind('/');
  std::string folder = slash == std::string::npos ? "." : tryPath.substr(0, slash);
  std::string name = tryPath.substr(slash == std::string::npos ? 0 : slash + 1);
  bool offered = false;
  // Offers the name once; a second call gives nothing, so a clash ends the write instead of
  // choosing another name. The retry file must sit under the message's name.
  auto once = [&]() -> std::optional<std::string> {
    if (std::exchange(offered, true)) return std::nullopt;
    return name;
  };
  // No log can stand under the message's fresh name: every removal takes
  // the log before the message (qzctl's, interrupted, is finished at the
  // next start), so the new message starts without one.
  return WriteNewFile(folder, once, text.bytes, false).has_value();
}

bool WriteTryBackup(const TryRecord& record, QueueFiles& files) {
  if (record.file.empty() || record.backup.empty() || !FitsTryFile(record)) return false;
  TryFileText text = FormatTryFile(record);
  return text.complete && files.Replace(record.backup, text.bytes);
}

std::optional<TryRecord> ReadTryFile(std::string_view path) {
  if (path.empty()) return std::nullopt;
  auto bytes = ReadWholeFile(path);
  if (!bytes) return std::nullopt;
  return ParseTryFile(*bytes);
}

bool AppendLog(std::string_view messagePath, std::string_view text, QueueFiles& files) {
  // An empty path or text counts as success and creates no log.
  if (messagePath.empty() || text.empty()) return true;
  return files.Append(LogFilePath(messagePath), FormatProblemLine(text));
}

std::optional<std::string> ReadLog(std::string_view messagePath) {
  std::string path = LogFilePath(messagePath);
  ToNativeSeparators(path);
  if (std::optional<std::string> bytes = ReadWholeFile(path)) return bytes;
  struct stat info {};
  // Only a name that lstat reports as absent means "no log yet" and gives an empty log. A log that
  // is there but unreadable, or an lstat failing otherwise, gives nothing.
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return std::string();
  return std::nullopt;
}

}  // namespace zelko::mail
