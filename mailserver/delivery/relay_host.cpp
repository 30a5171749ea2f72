// The relay host's password file, AUTH's answers and its TLS context; see
// relay_host.h.
#include "mailserver/delivery/relay_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mailserver/dkim/openssl_handles.h"
#include "mailserver/spool/spool_io.h"
#include "mailserver/tls/tls_setup.h"
#include "platform/unique_fd.h"

namespace zelko::mail {
namespace {

// Longer than any password a provider hands out; a bigger file is not one.
constexpr std::size_t kLargestPasswordFile = 4096;

// True when the text holds no NUL, carriage return or line feed, so a password fits on one line of
// the file and in one AUTH line.
bool IsOneLine(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char ch) { return ch == '\0' || ch == '\r' || ch == '\n'; });
}

}  // namespace

std::string RelayPasswordPath(const std::string& workingFolder) { return workingFolder + "/" + kRelayPasswordFileName; }

RelayPasswordReading ReadRelayPassword(const std::string& workingFolder) {
  const std::string path = RelayPasswordPath(workingFolder);
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps a FIFO under that name
  // from blocking the open; fstat then refuses anything that is not a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // A missing file is no error: the reading holds neither a password nor an error, and
    // MakeRelayHost words the absence itself.
    if (errno == ENOENT) return {};
    return {std::nullopt, "cannot read " + path + ": " + std::strerror(errno)};
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {std::nullopt, path + " is not a file"};
  if (info.st_uid != ::geteuid()) return {std::nullopt, path + " belongs to another user"};
  // Any group or other permission bit refuses the file, even one for execute only, so 0600 or 0400
  // pass and 0640 does not.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return {std::nullopt, path + " may be read by other users: make it the server's own (chmod 600 " + path + ")"};
  // The buffer is one byte larger than the limit, so a read that fills it shows the file is too
  // large and is refused.
  std::string text(kLargestPasswordFile + 1, '\0');
  ssize_t got = ::read(fd.get(), text.data(), text.size());
  if (got < 0 || static_cast<std::size_t>(got) > kLargestPasswordFile)
    return {std::nullopt, "cannot read " + path + (got < 0 ? std::string(": ") + std::strerror(errno) : "")};
  text.resize(static_cast<std::size_t>(got));
  // Keeps the first line. find gives npos when there is no line feed, and min then keeps the whole
  // text; "pw\r\nrest" becomes "pw\r" here and "pw" after the next line.
  text.resize(std::min(text.find('\n'), text.size()));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty() || !IsOneLine(text)) return {std::nullopt, path + " holds no password on its first line"};
  return {std::move(text), {}};
}

std::string WriteRelayPassword(const std::string& workingFolder, std::string_view password) {
  // Refuses what ReadRelayPassword could not read back unchanged as a non-empty first line.
  if (password.empty() || !IsOneLine(password)) return "the password must be one line of text";
  const std::string path = RelayPasswordPath(workingFolder);
  // ReplaceFile makes the new file 0600 and renames it over the old one.
  if (!ReplaceFile(path, std::string(password) + "\n")) return "cannot write " + path;
  return {};
}

std::string RemoveRelayPassword(const std::string& workingFolder) {
  const std::string path = RelayPasswordPath(workingFolder);
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return "cannot remove " + path + ": " + std::strerror(errno);
  return {};
}

std::string AuthPlainResponse(std::string_view user, std::string_view password) {
  std::string message;
  // PLAIN's message is an empty authorization identity, NUL, the user, NUL and the password; the
  // string keeps the NUL bytes, and all of it is encoded together.
  message += '\0';
  message += user;
  message += '\0';
  message += password;
  return Base64(message);
}

std::string AuthLoginResponse(std::string_view text) { return Base64(text); }

std::shared_ptr<const RelayHost> MakeRelayHost(const RelaySetting& setting, const std::string& workingFolder) {
  if (!setting.InUse()) return nullptr;
  auto relay = std::make_shared<RelayHost>();
  relay->setting = setting;
  std::string error;
  relay->tls = MakeVerifyingClientContext(setting.caFile, error);
  // An unusable CA file leaves tls empty and becomes the problem, so a password problem found
  // below is not reported over it.
  if (!relay->tls) relay->problem = error;
  if (!setting.user.empty()) {
    RelayPasswordReading reading = ReadRelayPassword(workingFolder);
    if (reading.password) {
      relay->password = std::move(*reading.password);
    } else if (relay->problem.empty()) {
      // The file's own refusal, or, when the file is simply missing, a message naming the user
      // variable and the expected path.
      relay->problem = !reading.error.empty() ? reading.error
                                              : std::string(kRelayUserVariable) + " is set, but there is no " +
                                                    RelayPasswordPath(workingFolder);
    }
  }
  return relay;
}

}  // namespace zelko::mail
