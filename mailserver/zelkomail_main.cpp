// zelkomail: the SMTP server "Zelko Mail Server 1.0". Takes no arguments;
// listens on port 25 (ZELKOMAIL_PORT changes it) and works in the folder it
// is started in; its limits under load come from "zelkomail.conf" there and
// from the environment (mailserver/context/mail_limits.h). SIGTERM or SIGINT stops it with exit
// code 0. A port that is in use ends it with 0; a ZELKOMAIL_PORT that is not
// a port number, a zelkomail.conf that is there but cannot be read (named with
// the reason), a limit that is not a number, a port that cannot be bound
// (the message names the system's reason unless another program holds it), a
// current folder that cannot be read, that is the root folder or the user's
// home, or that belongs to another user or may be written by others, a
// receive folder "tmp" there that is not a real folder of the user with
// mode 0700, a relay host whose password file others may read (or that is
// missing, or whose CA file cannot be read), or stop signals that cannot be
// taken end it with 1,
// each after a message on standard error. Whatever it creates is for its
// user only (umask 077).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/mail_port.h"
#include "mailserver/delivery/relay_host.h"
#include "mailserver/server/mail_server.h"

int main() {
  using namespace zelko::mail;
  std::optional<int> port = zelko::MailPortFromEnvironment();
  if (!port) {
    std::fprintf(stderr, "%s\n", BadPortMessage(std::getenv(zelko::kMailPortVariable)).c_str());
    return 1;
  }
  // zelkomail.conf of the working folder, the environment over it.
  SettingsFile settings = ReadSettingsFile(kSettingsFileName);
  if (!settings.error.empty()) {
    std::fprintf(stderr, "%s\n", settings.error.c_str());
    return 1;
  }
  LimitsReading limits = LimitsFromSettings(settings);
  if (!limits.limits) {
    std::fprintf(stderr, "%s\n", limits.error.c_str());
    return 1;
  }
  // A relay that cannot be used (its password file readable by others, say)
  // is refused now rather than deferring every message.
  std::error_code noFolder;
  const std::string folder = std::filesystem::current_path(noFolder).string();
  if (auto relay = MakeRelayHost(limits.limits->relay, noFolder ? "." : folder); relay && !relay->problem.empty()) {
    std::fprintf(stderr, "zelkomail: relay host %s: %s\n", relay->setting.host.c_str(), relay->problem.c_str());
    return 1;
  }
  // Only the main thread takes the stop request: block the signals before
  // any thread starts, then wait for them here.
  StopSignals stopSignals;
  if (int error = stopSignals.Block(); error != 0) {
    std::fprintf(stderr, "zelkomail: cannot block the stop signals: %s\n", std::strerror(error));
    return 1;
  }

  // Messages, mailboxes, logs: for this user only (files 0600, folders 0700).
  ::umask(077);

  ServerOptions options;
  options.port = *port;
  options.limits = *limits.limits;
  MailServer server(options);
  StartResult result = server.Start();
  if (result == StartResult::Started) result = server.WaitUntilReady();
  if (result == StartResult::StartFolderUnreadable) {
    std::fprintf(stderr, "%s\n", StartFolderErrorMessage().c_str());
    return 1;
  }
  if (result == StartResult::StartFolderUnsafe) {
    const std::string& folder = server.startFolder();
    std::fprintf(stderr, "%s\n", StartFolderUnsafeMessage(folder, UnsafeFolderReason(folder)).c_str());
    return 1;
  }
  if (result == StartResult::ReceiveFolderUnsafe) {
    const std::string folder = SpoolFoldersOf(server.startFolder()).receive;
    std::fprintf(stderr, "%s\n", ReceiveFolderUnsafeMessage(folder, UnsafeReceiveFolderReason(folder)).c_str());
    return 1;
  }
  if (result == StartResult::PortInUse) {
    std::fprintf(stderr, "%s\n", PortErrorMessage().c_str());
    return 0;
  }
  if (result != StartResult::Started) {
    std::fprintf(stderr, "%s\n", ListenErrorMessage(*port, server.listenError()).c_str());
    return 1;
  }
  int error = 0;
  bool signalled = stopSignals.Wait(error).has_value();
  if (!signalled) std::fprintf(stderr, "zelkomail: cannot wait for the stop signals: %s\n", std::strerror(error));
  // Every connection is cut and every thread joined: main returns.
  server.Stop();
  return signalled ? 0 : 1;
}
