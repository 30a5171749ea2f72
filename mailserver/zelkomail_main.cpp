// zelkomail: the SMTP server "Zelko Mail Server 1.0". Takes no arguments;
// listens on port 25 (ZELKOMAIL_PORT changes it) and works in the folder it
// is started in. SIGTERM or SIGINT stops it with exit code 0. A port that is
// in use ends it with 0, a port that cannot be bound or a current folder that
// cannot be read with 1, each after one line on standard error.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "mailserver/server/mail_server.h"

int main() {
  using namespace zelko::mail;
  // Only the main thread takes the stop request: block the signals before
  // any thread starts, then wait for them here.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  ServerOptions options;
  options.port = PortFromEnvironment();
  MailServer server(options);
  StartResult result = server.Start();
  if (result == StartResult::Started) result = server.WaitUntilReady();
  if (result == StartResult::StartFolderUnreadable) {
    std::fprintf(stderr, "%s\n", StartFolderErrorMessage().c_str());
    return 1;
  }
  if (result != StartResult::Started) {
    std::fprintf(stderr, "%s\n", PortErrorMessage().c_str());
    return result == StartResult::PortInUse ? 0 : 1;
  }
  int signal = 0;
  sigwait(&stopSignals, &signal);
  if (!server.Stop()) std::_Exit(0);  // a connection that would not end is not waited for
  return 0;
}
