// Reading the limits from the settings file and the environment, and
// writing one setting into the file.
#include "mailserver/context/mail_limits.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mailserver/spool/spool_io.h"
#include "platform/decimal.h"
#include "platform/unique_fd.h"

namespace zelko::mail {
namespace {

// Upper bound shared by the counts and the idle timeout.
constexpr long long kLargestLimit = 1000000;
// SIZE= is read up to one more than the maximum, which must stay an int32.
constexpr long long kLargestMessageSize = 2147483646;

std::optional<long long> WholeNumber(const std::string& text) { return ParseDecimal(text, 1, kLargestLimit); }

// A setting's value and where it came from: "" for the environment, else
// the file's line, as a refusal names it.
struct Value {
  std::string text;
  std::string where;
};

// Looks up one setting. When withEnvironment is set, an environment variable of the same name,
// even an empty one, wins over the file.
class Settings {
 public:
  Settings(const SettingsFile& file, bool withEnvironment) : m_file(file), m_environment(withEnvironment) {}
  std::optional<Value> Find(const char* name) const {
    if (const char* text = m_environment ? std::getenv(name) : nullptr) return Value{text, ""};
    auto found = m_file.values.find(name);
    if (found == m_file.values.end()) return std::nullopt;
    // A line number of zero or below marks a value that came from no file line, as WriteSetting's
    // check makes. Its refusal then names no place.
    if (found->second.second <= 0) return Value{found->second.first, ""};  // no line: a value on its own
    return Value{found->second.first,
                 std::string(kSettingsFileName) + " line " + std::to_string(found->second.second) + ": "};
  }

 private:
  const SettingsFile& m_file;
  bool m_environment;
};

LimitsReading Refusal(const Value& value, const char* name, const char* wanted) {
  return {std::nullopt, value.where + name + " is not " + wanted + ": \"" + value.text + "\""};
}

std::string CannotRead(const std::string& path, int error) {
  return "cannot read " + path + ": " + std::strerror(error);
}

// The file's bytes; "" with no error when nothing is there (not even a
// link), else the error that names it: a file the user may not read, a
// link to one or to nothing, a folder or anything else that is not a
// regular file is never taken for an empty one.
struct FileText {
  std::string text;
  std::string error;
};

FileText ReadSettingsText(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which fstat then refuses as not regular.
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    const int error = errno;
    struct stat link {};
    // ENOENT is taken as "nothing there" only when lstat also finds nothing. A link that points
    // nowhere also opens with ENOENT, but lstat sees the link, so it becomes an error.
    if (error == ENOENT && ::lstat(path.c_str(), &link) != 0) return {};
    return {{}, CannotRead(path, error)};
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return {{}, CannotRead(path, errno)};
  if (S_ISDIR(info.st_mode)) return {{}, CannotRead(path, EISDIR)};
  if (!S_ISREG(info.st_mode)) return {{}, "cannot read " + path + ": not a regular file"};
  FileText file;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    // A read cut short by a signal is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, CannotRead(path, errno)};
    if (n == 0) return file;
    file.text.append(chunk, static_cast<std::size_t>(n));
  }
}

// Writers of the file hold this lock from their reading to their replacing,
// so two of them at once cannot both start from the same old text and the
// later drop the earlier's setting. The lock is a file of its own beside
// the settings, which are replaced by a rename and so cannot carry it.
class SettingsLock {
 public:
  // O_NOFOLLOW makes the open fail when the lock path is a symbolic link. flock then blocks until
  // the lock is exclusive.
  explicit SettingsLock(const std::string& path)
      : m_path(path + ".lock"), m_fd(::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (!m_fd.valid()) {
      m_error = errno;
      return;
    }
    while (::flock(m_fd.get(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      m_error = errno;
      // On any flock failure other than EINTR, the descriptor is closed so that held() reports
      // false and error() names errno.
      m_fd.Reset();
      return;
    }
  }
  bool held() const { return m_fd.valid(); }
  std::string error() const { return "cannot lock " + m_path + ": " + std::strerror(m_error); }

 private:
  std::string m_path;
  UniqueFd m_fd;  // closing it lets go of the lock
  int m_error = 0;
};

// Strips blanks from both ends and a CR from the end, so a file with CRLF line ends reads like one
// with LF.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool IsHostCharacter(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
         ch == '_';
}

// A login name goes into AUTH's base64 only, but a line end or a NUL in it
// would cut the settings file's line or the AUTH PLAIN string.
bool IsPlainText(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char ch) { return ch == '\0' || ch == '\r' || ch == '\n'; });
}

// The relay settings over `limits`; "" when all are right, else the refusal.
std::string ReadRelay(const Settings& settings, MailLimits& limits) {
  if (std::optional<Value> text = settings.Find(kRelayHostVariable)) {
    std::optional<RelaySetting> relay = ParseRelayHost(text->text);
    if (!relay) return Refusal(*text, kRelayHostVariable, "host[:port]").error;
    limits.relay.host = relay->host;
    limits.relay.port = relay->port;
  }
  if (std::optional<Value> text = settings.Find(kRelayUserVariable)) {
    if (!IsPlainText(text->text)) return Refusal(*text, kRelayUserVariable, "a login name").error;
    limits.relay.user = text->text;
  }
  if (std::optional<Value> text = settings.Find(kRelayCaFileVariable)) {
    // An empty CA file value is accepted. Any other value must start with '/'.
    if (!IsPlainText(text->text) || (!text->text.empty() && text->text.front() != '/'))
      return Refusal(*text, kRelayCaFileVariable, "an absolute path").error;
    limits.relay.caFile = text->text;
  }
  return {};
}

}  // namespace

// Empty text gives a RelaySetting as constructed. Otherwise the last ':' splits off a port from 1
// to 65535: "smtp.example.org:587" gives host "smtp.example.org" and port 587. Without a colon the
// port stays as constructed. "::1" splits into host ":" and is refused, because ':' is not a host
// character.
std::optional<RelaySetting> ParseRelayHost(std::string_view text) {
  RelaySetting relay;
  if (text.empty()) return relay;
  std::string_view host = text;
  if (std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    std::optional<long long> port = ParseDecimal(std::string(text.substr(colon + 1)), 1, 65535);
    if (!port) return std::nullopt;
    relay.port = static_cast<std::uint16_t>(*port);
    host = text.substr(0, colon);
  }
  if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.' ||
      !std::all_of(host.begin(), host.end(), IsHostCharacter))
    return std::nullopt;
  relay.host = std::string(host);
  return relay;
}

// The only names the settings file and WriteSetting accept, each paired with its default text. The
// table is built once, on first call.
const std::vector<SettingName>& MailSettingNames() {
  static const std::vector<SettingName> names = {
      {"ZELKOMAIL_MAX_RECIPIENTS", "1000"},
      {"ZELKOMAIL_MAX_CONNECTIONS", "500"},
      {"ZELKOMAIL_MAX_CONNECTIONS_PER_CLIENT", "50"},
      {"ZELKOMAIL_IDLE_TIMEOUT", "300"},
      {"ZELKOMAIL_MAX_DELIVERIES", "100"},
      {kRetryDelaysVariable, "300,600,1200,2400,4800,9600,14400 (reports 600,1800,3600)"},
      {"ZELKOMAIL_MAX_MESSAGE_SIZE", "3145728"},
      {kPacingVariable, "on"},
      {kRelayHostVariable, ""},
      {kRelayUserVariable, ""},
      {kRelayCaFileVariable, ""},
      {kInboundChecksVariable, "on"},
      {kDnsblVariable, ""},
  };
  return names;
}

// Every line counts toward the number, blank and '#' lines included. The first line without '=' or
// with an unknown name ends the parse with an error and no values. The value is the trimmed text
// after the first '=': "ZELKOMAIL_IDLE_TIMEOUT = 60" gives "60". A later line of the same name
// overwrites an earlier one.
SettingsFile ParseSettingsFile(std::string_view text) {
  SettingsFile file;
  int number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = Trimmed(text.substr(0, end));
    // A last line without a newline is still read.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    if (line.empty() || line.front() == '#') continue;
    std::size_t equals = line.find('=');
    std::string name(Trimmed(line.substr(0, equals)));
    const auto& names = MailSettingNames();
    bool known = std::any_of(names.begin(), names.end(), [&](const SettingName& s) { return name == s.name; });
    if (equals == std::string_view::npos || !known) {
      return {{},
              std::string(kSettingsFileName) + " line " + std::to_string(number) + ": not a setting: \"" +
                  std::string(line) + "\""};
    }
    file.values[name] = {std::string(Trimmed(line.substr(equals + 1))), number};
  }
  return file;
}

SettingsFile ReadSettingsFile(const std::string& path) {
  FileText file = ReadSettingsText(path);
  if (!file.error.empty()) return {{}, file.error};
  return ParseSettingsFile(file.text);
}

// Starts from MailLimits' defaults and replaces only the settings that are present. The first bad
// value refuses the whole reading, so the order of the checks decides which refusal is named.
LimitsReading LimitsFromSettings(const SettingsFile& file, bool withEnvironment) {
  const Settings settings(file, withEnvironment);
  MailLimits limits;
  struct Count {
    const char* name;
    std::size_t* value;
  };
  const Count counts[] = {{"ZELKOMAIL_MAX_RECIPIENTS", &limits.maxRecipients},
                          {"ZELKOMAIL_MAX_CONNECTIONS", &limits.maxConnections},
                          {"ZELKOMAIL_MAX_CONNECTIONS_PER_CLIENT", &limits.maxConnectionsPerClient},
                          {"ZELKOMAIL_MAX_DELIVERIES", &limits.maxDeliveries}};
  for (const Count& count : counts) {
    std::optional<Value> text = settings.Find(count.name);
    if (!text) continue;
    std::optional<long long> value = WholeNumber(text->text);
    if (!value) return Refusal(*text, count.name, "a number from 1 to 1000000");
    *count.value = static_cast<std::size_t>(*value);
  }
  if (std::optional<Value> text = settings.Find("ZELKOMAIL_IDLE_TIMEOUT")) {
    std::optional<long long> value = WholeNumber(text->text);
    if (!value) return Refusal(*text, "ZELKOMAIL_IDLE_TIMEOUT", "a number of seconds from 1 to 1000000");
    limits.idleLimit = std::chrono::seconds(*value);
  }
  if (std::optional<Value> text = settings.Find("ZELKOMAIL_MAX_MESSAGE_SIZE")) {
    // The message size has its own bound, because SIZE= is read up to one more than it and that
    // must still fit an int32.
    std::optional<long long> value = ParseDecimal(text->text, 1, kLargestMessageSize);
    if (!value) return Refusal(*text, "ZELKOMAIL_MAX_MESSAGE_SIZE", "a number of bytes from 1 to 2147483646");
    limits.maxMessageSize = *value;
  }
  if (std::optional<Value> text = settings.Find(kRetryDelaysVariable)) {
    auto delays = ParseRetryDelays(text->text);
    if (!delays) return Refusal(*text, kRetryDelaysVariable, "a comma-separated list of seconds");
    limits.retry = RetrySchedule::Uniform(std::move(*delays));
  }
  if (std::optional<Value> text = settings.Find(kPacingVariable)) {
    if (text->text != "on" && text->text != "off") return Refusal(*text, kPacingVariable, "\"on\" or \"off\"");
    // One choice sets both the pacing waits and the delivery setting, so the two cannot disagree.
    const PacingChoice choice = text->text == "off" ? PacingChoice::Off() : PacingChoice::On();
    limits.pacing = choice.waits;
    limits.delivery = choice.delivery;
  }
  if (std::string error = ReadRelay(settings, limits); !error.empty()) return {std::nullopt, error};
  if (std::optional<Value> text = settings.Find(kInboundChecksVariable)) {
    if (text->text != "on" && text->text != "off") return Refusal(*text, kInboundChecksVariable, "\"on\" or \"off\"");
    limits.inboundChecks = text->text == "on";
  }
  if (std::optional<Value> text = settings.Find(kDnsblVariable)) {
    auto zones = ParseDnsblZones(text->text);
    if (!zones) return Refusal(*text, kDnsblVariable, "a comma-separated list of DNS zones");
    limits.dnsblZones = std::move(*zones);
  }
  return {limits, {}};
}

// Blank text means no zones. Each comma-separated item is trimmed, loses one final dot and is
// lower-cased: " Zen.Example.ORG. ,bl.example" gives {"zen.example.org", "bl.example"}. An empty
// item, as in "a,,b" or "a,", refuses the whole list.
std::optional<std::vector<std::string>> ParseDnsblZones(std::string_view text) {
  std::vector<std::string> zones;
  if (Trimmed(text).empty()) return zones;
  // The "<=" lets the item after a trailing comma be read, and refused, as an empty item.
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = std::min(text.find(',', at), text.size());
    std::string zone(Trimmed(text.substr(at, end - at)));
    at = end + 1;
    if (!zone.empty() && zone.back() == '.') zone.pop_back();
    if (zone.empty() || zone.size() > 253 || zone.front() == '.' || zone.find("..") != std::string::npos)
      return std::nullopt;
    for (char& c : zone) {
      // Lower-casing comes before the character test, so upper-case letters pass it.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return std::nullopt;
    }
    zones.push_back(std::move(zone));
  }
  return zones;
}

// An empty file, so only the environment and the defaults count.
LimitsReading LimitsFromEnvironment() { return LimitsFromSettings(SettingsFile{}); }

namespace {

// Whether `line` of the file sets `name`.
bool SetsName(const std::string& line, const std::string& name) {
  // Matches when, after leading blanks, the line starts with the name and only blanks follow it up
  // to the '='. So "  ZELKOMAIL_MAX_RECIPIENTS = 5" matches, while "ZELKOMAIL_MAX_RECIPIENTS_X=5"
  // and "# ZELKOMAIL_MAX_RECIPIENTS=5" do not.
  std::size_t start = line.find_first_not_of(" \t");
  return start != std::string::npos && line.compare(start, name.size(), name) == 0 &&
         line.find_first_not_of(" \t", start + name.size()) == line.find('=', start);
}

}  // namespace

// A file that cannot be read counts as having nothing to remove and returns success. A file that
// does not parse is left alone. Every line setting the name is dropped, and the file is rewritten
// only when one was.
SettingWritten RemoveSetting(const std::string& path, const std::string& name) {
  const std::optional<std::string> text = ReadWholeFile(path);
  if (!text) return {};
  if (SettingsFile old = ParseSettingsFile(*text); !old.error.empty()) return {SettingWrite::BadFile, old.error};
  std::string written;
  bool removed = false;
  for (std::size_t at = 0; at < text->size();) {
    std::size_t end = text->find('\n', at);
    std::string line = text->substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text->size() : end + 1;
    if (SetsName(line, name)) {
      removed = true;
      continue;
    }
    // Each kept line gets a "\n", so a last line that lacked one gains it.
    written += line + "\n";
  }
  if (removed && !ReplaceFile(path, written)) return {SettingWrite::NotWritten, "cannot write " + path};
  return {};
}

// The name must be known, and the value is checked on its own before the file is touched. Under
// the lock, the file is read and parsed, so a broken file is refused rather than rewritten. The
// first line setting the name is replaced in place; otherwise the setting is appended at the end.
SettingWritten WriteSetting(const std::string& path, const std::string& name, const std::string& value) {
  const auto& names = MailSettingNames();
  if (std::none_of(names.begin(), names.end(), [&](const SettingName& s) { return name == s.name; }))
    return {SettingWrite::NotASetting, "not a setting: " + name};
  SettingsFile alone;
  alone.values[name] = {value, 0};
  if (LimitsReading check = LimitsFromSettings(alone, false); !check.limits)
    return {SettingWrite::BadValue, check.error};
  // The lock is held until the function returns, past the ReplaceFile.
  const SettingsLock lock(path);
  if (!lock.held()) return {SettingWrite::NotWritten, lock.error()};
  const FileText file = ReadSettingsText(path);
  if (!file.error.empty()) return {SettingWrite::BadFile, file.error};
  const std::string& text = file.text;
  if (SettingsFile old = ParseSettingsFile(text); !old.error.empty()) return {SettingWrite::BadFile, old.error};
  std::string written;
  bool replaced = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (SetsName(line, name)) {
      if (replaced) continue;  // a later line of the same name would win: it goes
      line = name + "=" + value;
      replaced = true;
    }
    written += line + "\n";
  }
  if (!replaced) written += name + "=" + value + "\n";
  if (!ReplaceFile(path, written)) return {SettingWrite::NotWritten, "cannot write " + path};
  return {};
}

}  // namespace zelko::mail
